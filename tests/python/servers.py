"""Real servers on loopback ports for the tests of remote reading, and a TCP proxy to put in front.

Three servers, each a subprocess listening on 127.0.0.1, stopped at teardown (and killed with the
tests' process, through setpriv --pdeathsig):

- ``XRootDServer``: Debian's ``xrootd`` exporting a temporary directory, no authentication. Its
  URLs are ``root://127.0.0.1:PORT//abs/dir/name`` (two slashes: fsspec-xrootd and the server
  want an absolute path; one slash gives "Opening relative path ... is disallowed").
- ``HTTPServer``: Debian's ``nginx`` serving a temporary directory with byte ranges and directory
  listings (for globs); ``http://127.0.0.1:PORT/name``.
- ``S3Server``: moto in server mode (``python -m moto.server``) with one bucket, checking
  credentials and policies unless ``auth=False``; ``s3://bucket/name`` with ``storage_options``
  holding the key, the secret and the endpoint.

Each has ``url(name)``, ``put(local_path, name)`` and ``put_bytes(data, name)`` (return the URL),
``remove(name)``, ``forbid(name)`` (the server refuses that file: HTTP 403, kXR_NotAuthorized,
S3 AccessDenied), ``storage_options``, ``fs(**options)`` (a new fsspec file system, never one
from fsspec's instance cache), ``kill()`` (SIGKILL, abrupt), ``stop()`` (SIGTERM),
``start()``/``restart()`` (same port, same files), ``requests()`` (what the server logged: one
entry per HTTP request or XRootD request) and ``proxy(**settings)``, a ``TcpProxy`` in front of
it whose ``url(name)``, ``storage_options`` and ``fs()`` go through the proxy.

XRootD and nginx run as ``nobody`` when the tests run as root (xrootd refuses to run as root), so
that a file of mode 000 is one they may not read.

``TcpProxy`` forwards TCP to any of them and can delay every forwarded chunk (latency), stall,
cut the connections after a number of bytes, and counts connections and bytes.

``configure_xrootd_client()`` makes the XRootD client of the process fail fast and reconnect to a
restarted server (the XRootD fixtures call it).

Nothing here needs pytest; the fixtures at the end do (``xrootd_server``, ``http_server``,
``s3_server``, ``new_server``, ``tcp_proxy``). ``available(kind)`` tells whether a kind
("xrootd", "http", "s3") can run here; a fixture whose server cannot run fails with the reason.
"""

from __future__ import annotations

import asyncio
import importlib.util
import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HOST = "127.0.0.1"
KINDS = ("xrootd", "http", "s3")
# How long a server has to start answering.
START_TIMEOUT = 30.0


# --- What each kind needs ------------------------------------------------------------------------

def _moto_server_command():
    return [sys.executable, "-m", "moto.server"]


def missing(kind):
    """Returns why servers of `kind` cannot run here (a sentence), or None when they can."""
    root = [("setpriv", "program", "Debian's util-linux")] if os.geteuid() == 0 else []
    if kind == "xrootd":
        needs = [*root, ("xrootd", "program", "Debian's xrootd-server"),
                 ("XRootD", "module", "PyPI's xrootd"),
                 ("fsspec_xrootd", "module", "PyPI's fsspec-xrootd")]
    elif kind == "http":
        needs = [*root, ("nginx", "program", "Debian's nginx"),
                 ("fsspec", "module", "PyPI's fsspec"),
                 ("aiohttp", "module", "PyPI's aiohttp")]
    elif kind == "s3":
        needs = [("moto", "module", "PyPI's moto[server]"),
                 ("flask", "module", "PyPI's moto[server]"),
                 ("boto3", "module", "PyPI's boto3"),
                 ("s3fs", "module", "PyPI's s3fs")]
    else:
        raise ValueError(f"unknown kind of server {kind!r}; one of {KINDS}")
    absent = []
    for name, what, source in needs:
        if what == "program":
            found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin")
        else:
            found = importlib.util.find_spec(name) is not None
        if not found:
            absent.append(f"{what} {name} ({source})")
    if absent:
        return (f"{kind} servers cannot run: missing {', '.join(absent)}; "
                "scripts/deps.sh installs them")
    return None


def available(kind):
    """Can servers of `kind` ("xrootd", "http", "s3") run here?"""
    return missing(kind) is None


def configure_xrootd_client(**settings):
    """Sets the XRootD client library's settings (XRootD.client.EnvPutInt) in this process.

    By default it fails at once on a refused connection (ConnectionRetry 1; the library's own
    default tries 5 times, 120 s apart), tries a host:port again right after it failed
    (StreamErrorWindow 0; by default it fails every request to it for 1800 s, so a restarted
    server is not seen) and checks timeouts every second (TimeoutResolution 1; 15 by default,
    so timeout=2 waits 15 s). Keyword arguments add or override settings, e.g. StreamTimeout
    (60 s: how long a transfer that started may stall). They hold for the host:port pairs this
    process contacts afterwards, not for those it already did: call it before the first read.
    """
    from XRootD.client import EnvPutInt
    for name, value in {"ConnectionRetry": 1, "StreamErrorWindow": 0, "TimeoutResolution": 1,
                        **settings}.items():
        EnvPutInt(name, int(value))


def free_port():
    """A TCP port free on 127.0.0.1 right now."""
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _wait_for_port(port, process, timeout, log=None):
    deadline = time.monotonic() + timeout
    while True:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"server exited with status {process.returncode} before answering"
                               + (f"; its log:\n{log()}" if log else ""))
        try:
            with socket.create_connection((HOST, port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise TimeoutError(f"nothing answered on {HOST}:{port} in {timeout} s"
                                   + (f"; server log:\n{log()}" if log else "")) from None
            time.sleep(0.05)


def _wait_for_http(url, process, timeout, log=None):
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise RuntimeError(f"server exited with status {process.returncode} before answering"
                               + (f"; its log:\n{log()}" if log else ""))
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                r.read()
                return
        except urllib.error.HTTPError:
            return   # it answered
        except OSError:
            if time.monotonic() > deadline:
                raise TimeoutError(f"{url} did not answer in {timeout} s"
                                   + (f"; server log:\n{log()}" if log else "")) from None
            time.sleep(0.05)


# --- The servers ---------------------------------------------------------------------------------

class _Server:
    """What the three servers share: a process on a fixed port, files put by name, a proxy."""

    kind = None

    def __init__(self, workdir=None, port=None):
        reason = missing(self.kind)
        if reason:
            raise RuntimeError(reason)
        self._own_workdir = workdir is None
        self.workdir = pathlib.Path(workdir or tempfile.mkdtemp(prefix=f"brevla-{self.kind}-"))
        self.port = port or free_port()
        self.process = None
        self._proxies = []
        # Run as nobody when root (xrootd will not run as root; and so that mode 000 forbids).
        self._user = None
        if os.geteuid() == 0:
            self._user = pwd.getpwnam("nobody")
            os.chmod(self.workdir, 0o755)
        self._logfile = self.workdir / "server.log"

    # Files
    def url(self, name, port=None):
        raise NotImplementedError

    @property
    def base_url(self):
        return self.url("")

    @property
    def storage_options(self):
        """The keyword arguments fsspec needs for this server's URLs."""
        return self.options()

    def options(self, port=None):
        return {}

    def fs(self, port=None, **options):
        """A new fsspec file system for this server (never one from fsspec's instance cache)."""
        import fsspec.core
        fs, _ = fsspec.core.url_to_fs(self.url("x", port), skip_instance_cache=True,
                                      **{**self.options(port), **options})
        return fs

    def put(self, local_path, name=None):
        """Makes the file at `local_path` available as `name` (its base name by default)."""
        local_path = pathlib.Path(local_path)
        return self.put_bytes(local_path.read_bytes(), name or local_path.name)

    def put_bytes(self, data, name):
        raise NotImplementedError

    # Process
    @property
    def alive(self):
        return self.process is not None and self.process.poll() is None

    def start(self):
        if self.alive:
            return self
        self._log = open(self._logfile, "ab")
        # setpriv (util-linux) kills the server when the tests' process dies, and drops root.
        # Not Popen(user=...): with that Python forks rather than vforks, and a fork while the
        # XRootD client runs a callback deadlocks in the client's atfork handler.
        setpriv = shutil.which("setpriv")
        command = self._command()
        if self._user is not None:
            if not setpriv:
                raise RuntimeError("running a server as nobody needs setpriv (util-linux)")
            command = [f"--reuid={self._user.pw_uid}", f"--regid={self._user.pw_gid}",
                       "--clear-groups", *command]
        if setpriv:
            command = [setpriv, "--pdeathsig=KILL", *command]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT, cwd=self.workdir,
                                        start_new_session=True)
        try:
            self._wait()
        except BaseException:
            self.kill()
            raise
        return self

    def kill(self):
        """Kills the server at once (SIGKILL): its connections break mid-transfer."""
        self._end(signal.SIGKILL)

    def stop(self):
        """Stops the server (SIGTERM, SIGKILL if it lingers)."""
        self._end(signal.SIGTERM)

    def _end(self, sig):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        if getattr(self, "_log", None):
            self._log.close()
            self._log = None

    def restart(self):
        """Starts the server again, on the same port with the same files."""
        self.stop()
        return self.start()

    def close(self):
        """Stops the server and its proxies and removes its files."""
        for p in self._proxies:
            p.close()
        self._proxies.clear()
        self.stop()
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def log(self):
        """What the server wrote to its log."""
        try:
            return self._logfile.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def requests(self):
        """The requests the server logged, one string each, oldest first."""
        raise NotImplementedError

    def proxy(self, **settings):
        """A TcpProxy in front of this server (closed with the server); see TcpProxy."""
        p = TcpProxy(self.port, server=self, **settings)
        self._proxies.append(p)
        return p

    def __repr__(self):
        return f"<{type(self).__name__} {self.base_url} {'up' if self.alive else 'down'}>"


class _DirectoryServer(_Server):
    """A server of the files in a local directory, `root`."""

    def __init__(self, workdir=None, port=None):
        super().__init__(workdir, port)
        self._own(self.workdir)
        self.root = self.workdir / "files"
        self.root.mkdir(exist_ok=True)
        self._own(self.root)

    def _own(self, path):
        if self._user is not None:
            os.chown(path, self._user.pw_uid, self._user.pw_gid)

    def path(self, name):
        """The local path of the file served as `name`."""
        return self.root / name

    def put_bytes(self, data, name):
        path = self.path(name)
        for parent in reversed(path.relative_to(self.root).parents):
            (self.root / parent).mkdir(exist_ok=True)
            self._own(self.root / parent)
        # Written to a new file and renamed: a server holding the old one open keeps reading it.
        tmp = path.with_name(f".{path.name}.part")
        tmp.write_bytes(data)
        os.chmod(tmp, 0o644)
        self._own(tmp)
        os.replace(tmp, path)
        return self.url(name)

    def remove(self, name):
        self.path(name).unlink()

    def forbid(self, name):
        """Leaves the file in place but unreadable by the server (mode 000)."""
        os.chmod(self.path(name), 0)


class XRootDServer(_DirectoryServer):
    """Debian's xrootd serving `root` (no authentication); reads through fsspec-xrootd."""

    kind = "xrootd"

    def __init__(self, workdir=None, port=None):
        super().__init__(workdir, port)
        self.admin = self.workdir / "admin"
        self.admin.mkdir(exist_ok=True)
        self._own(self.admin)
        self.config = self.workdir / "xrootd.cfg"
        # trace request logs each request (open, read, readv, stat, close) for requests().
        self.config.write_text(f"""\
xrd.port {self.port}
all.export {self.root}
all.adminpath {self.admin}
all.pidpath {self.admin}
xrootd.trace request
""")

    def _command(self):
        binary = shutil.which("xrootd") or "/usr/bin/xrootd"
        return [binary, "-c", str(self.config)]

    def _wait(self):
        # The XRootD handshake rather than a ping of the client library: that library, once it
        # failed to reach a host:port, fails every request to it at once for
        # XRD_STREAMERRORWINDOW seconds, which would keep a restarted server from being seen.
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            _wait_for_port(self.port, self.process, START_TIMEOUT, self.log)
            try:
                with socket.create_connection((HOST, self.port), timeout=2) as s:
                    s.sendall(struct.pack(">5i", 0, 0, 0, 4, 2012))
                    answer = b""
                    while len(answer) < 16:
                        chunk = s.recv(16 - len(answer))
                        if not chunk:
                            break
                        answer += chunk
                # streamid, status (0: kXR_ok), dlen (8), protocol version, server type
                if len(answer) == 16 and struct.unpack(">2sHi", answer[:8])[1:] == (0, 8):
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise TimeoutError(f"xrootd on {self.port} does not answer the handshake; "
                                   f"its log:\n{self.log()}")
            time.sleep(0.05)

    def url(self, name, port=None):
        # The path is absolute, hence two slashes after the host.
        return f"root://{HOST}:{port or self.port}/{self.root}/{name}"

    def requests(self):
        """The name of each request xrootd logged ("open", "read", "readv", "stat", "close",
        also "protocol", "login", "ping" of a new connection), oldest first."""
        return re.findall(r"Xrootd_Protocol: \w+ req=(\w+)", self.log())


class HTTPServer(_DirectoryServer):
    """Debian's nginx serving `root` over HTTP, byte ranges and directory listings."""

    kind = "http"

    def __init__(self, workdir=None, port=None):
        super().__init__(workdir, port)
        self.access_log = self.workdir / "access.log"
        run = self.workdir / "run"
        run.mkdir(exist_ok=True)
        self._own(run)
        self.config = self.workdir / "nginx.conf"
        temp = "\n".join(f"    {t}_temp_path {run}/{t};"
                         for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        # One process (master_process off), so that kill() ends the server whole.
        self.config.write_text(f"""\
daemon off;
master_process off;
worker_processes 1;
pid {run}/nginx.pid;
error_log stderr info;
events {{ worker_connections 256; }}
http {{
    default_type application/octet-stream;
    log_format brevla '$request_method $uri range="$http_range" $status $body_bytes_sent';
    access_log {self.access_log} brevla;
{temp}
    sendfile on;
    keepalive_requests 100000;
    server {{
        listen {HOST}:{self.port};
        root {self.root};
        autoindex on;
    }}
}}
""")

    def _command(self):
        binary = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin")
        return [binary, "-p", str(self.workdir), "-c", str(self.config), "-e", "stderr"]

    def _wait(self):
        _wait_for_http(self.url(""), self.process, START_TIMEOUT, self.log)

    def start(self):
        if not self.alive and self.access_log.exists():
            self._own(self.access_log)
        return super().start()

    def url(self, name, port=None):
        return f"http://{HOST}:{port or self.port}/{name}"

    def requests(self):
        """'METHOD /path range="bytes=a-b" STATUS BYTES' for each request nginx finished."""
        try:
            lines = self.access_log.read_text().splitlines()
        except FileNotFoundError:
            return []
        # Leave out start()'s own probe of the root.
        return [line for line in lines if not line.startswith("GET / range=\"-\"")]


class S3Server(_Server):
    """moto's S3 server with one bucket; s3fs reads it with `storage_options`.

    With `auth` (the default) moto checks credentials and policies like S3: other credentials
    get PermissionError, and forbid(name) denies s3:GetObject on one object. The key and secret
    are made anew by each start(): a file system made before a restart() keeps the old ones.
    """

    kind = "s3"
    region = "us-east-1"

    def __init__(self, workdir=None, port=None, bucket="brevla", auth=True):
        super().__init__(workdir, port)
        self._user = None   # moto runs as the caller; nothing to protect
        self.bucket = bucket
        self.auth = auth
        self.key, self.secret = "brevla-test-key", "brevla-test-secret"
        self._files = {}    # name -> bytes, put again by restart()
        self._forbidden = set()

    def _command(self):
        return [*_moto_server_command(), "-H", HOST, "-p", str(self.port)]

    def _wait(self):
        _wait_for_http(f"{self.endpoint_url}/moto-api/", self.process, START_TIMEOUT, self.log)
        # moto starts with authentication off: set everything up, then turn it on.
        self.key, self.secret = "brevla-test-key", "brevla-test-secret"
        if self.auth:
            iam = self._boto("iam")
            iam.create_user(UserName="brevla")
            key = iam.create_access_key(UserName="brevla")["AccessKey"]
            self._set_policy(iam)
            self.key, self.secret = key["AccessKeyId"], key["SecretAccessKey"]
        client = self.client()
        client.create_bucket(Bucket=self.bucket)
        for name, data in self._files.items():
            client.put_object(Bucket=self.bucket, Key=name, Body=data)
        if self.auth:
            request = urllib.request.Request(f"{self.endpoint_url}/moto-api/reset-auth",
                                             data=b"0", method="POST",
                                             headers={"Content-Type": "text/plain"})
            with urllib.request.urlopen(request, timeout=10) as r:
                r.read()

    def _set_policy(self, iam):
        import json
        statements = [{"Effect": "Allow", "Action": "*", "Resource": "*"}]
        if self._forbidden:
            statements.append({"Effect": "Deny", "Action": "s3:GetObject", "Resource": [
                f"arn:aws:s3:::{self.bucket}/{name}" for name in sorted(self._forbidden)]})
        iam.put_user_policy(UserName="brevla", PolicyName="brevla", PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": statements}))

    @property
    def endpoint_url(self):
        return f"http://{HOST}:{self.port}"

    def _boto(self, service, port=None):
        import boto3
        return boto3.session.Session().client(
            service, endpoint_url=f"http://{HOST}:{port or self.port}", region_name=self.region,
            aws_access_key_id=self.key, aws_secret_access_key=self.secret)

    def client(self, port=None):
        """A boto3 S3 client of this server, with its credentials."""
        return self._boto("s3", port)

    def url(self, name, port=None):
        # The port lives in storage_options; the URL names the bucket and key only.
        return f"s3://{self.bucket}/{name}"

    def options(self, port=None):
        return {"key": self.key, "secret": self.secret,
                "client_kwargs": {"endpoint_url": f"http://{HOST}:{port or self.port}",
                                  "region_name": self.region}}

    def put_bytes(self, data, name):
        data = bytes(data)
        self.client().put_object(Bucket=self.bucket, Key=name, Body=data)
        self._files[name] = data
        return self.url(name)

    def remove(self, name):
        self.client().delete_object(Bucket=self.bucket, Key=name)
        self._files.pop(name, None)

    def forbid(self, name):
        """Denies s3:GetObject on the object `name` to the credentials (needs `auth`)."""
        if not self.auth:
            raise RuntimeError("forbid() needs an S3Server with auth=True")
        self._forbidden.add(name)
        self._set_policy(self._boto("iam"))

    def requests(self):
        """'METHOD /bucket/key STATUS' for each request moto logged (Range is not logged)."""
        out = []
        for line in re.sub(r"\x1b\[[0-9;]*m", "", self.log()).splitlines():
            m = re.search(r'"(\w+) (\S+) HTTP/[\d.]+" (\d+)', line)
            if m and not m.group(2).startswith("/moto-api"):
                out.append(f"{m.group(1)} {m.group(2)} {m.group(3)}")
        return out


SERVERS = {"xrootd": XRootDServer, "http": HTTPServer, "s3": S3Server}


def start_server(kind, **kwargs):
    """Starts a server of `kind` ("xrootd", "http", "s3"); close() it when done."""
    server = SERVERS[kind](**kwargs)
    try:
        return server.start()
    except BaseException:
        server.close()
        raise


# --- A TCP proxy ---------------------------------------------------------------------------------

class TcpProxy:
    """Forwards TCP from a loopback port to `target_port`, on a thread of its own.

    - `delay` (seconds, settable at any time): each chunk read from either side is written to the
      other `delay` after it arrived, in order, without slowing the chunks behind it: a one-way
      latency, so a request and its answer take 2 * delay more.
    - `stall(after=0)`: stops forwarding towards the client after `after` more bytes (the
      connections stay open) until `resume()`.
    - `cut_after(nbytes)`: after `nbytes` more bytes towards the client (over all connections),
      resets every connection open then, once; later connections are forwarded as usual.
    - `drop()`: resets every open connection now.
    - `refuse = True`: new connections are reset as soon as they are accepted.
    - Counts: `connections` (accepted), `open_connections`, `bytes_down` (server to client),
      `bytes_up`, `chunks_up` (reads from clients: about one per request of a request-answer
      protocol); `reset_counts()`.

    A proxy made by a server's proxy() also has that server's `url(name)` and `storage_options`
    through the proxy's port.
    """

    def __init__(self, target_port, target_host=HOST, delay=0.0, server=None):
        self.target = (target_host, target_port)
        self.server = server
        self.delay = delay
        self.refuse = False
        self.reset_counts()
        self._conns = set()
        self._cut_left = None
        self._stall_left = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True,
                                        name=f"TcpProxy->{target_port}")
        self._thread.start()
        self._flowing = None
        self._listener = self._call(self._listen())
        self.port = self._listener.sockets[0].getsockname()[1]

    # Seen from the test's thread
    def reset_counts(self):
        self.connections = 0
        self.bytes_down = 0
        self.bytes_up = 0
        self.chunks_up = 0

    @property
    def open_connections(self):
        return len(self._conns)

    def stall(self, after=0):
        self._call(self._set_stall(after))

    def resume(self):
        self._call(self._set_stall(None))

    def cut_after(self, nbytes):
        self._call(self._set_cut(nbytes))

    def drop(self):
        self._call(self._drop_all())

    def url(self, name):
        return self.server.url(name, port=self.port)

    @property
    def storage_options(self):
        return self.server.options(port=self.port)

    def fs(self, **options):
        return self.server.fs(port=self.port, **options)

    def close(self):
        if self._loop.is_closed():
            return
        if self._loop.is_running():
            self._call(self._shutdown())
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
        self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<TcpProxy {HOST}:{self.port} -> {self.target[0]}:{self.target[1]}>"

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(30)

    # On the proxy's thread
    async def _listen(self):
        self._flowing = asyncio.Event()
        self._flowing.set()
        return await asyncio.start_server(self._serve, HOST, 0)

    async def _set_stall(self, after):
        if after is None:
            self._stall_left = None
            self._flowing.set()
        elif after <= 0:
            self._stall_left = None
            self._flowing.clear()
        else:
            self._stall_left = after
            self._flowing.set()

    async def _set_cut(self, nbytes):
        self._cut_left = nbytes
        if nbytes <= 0:
            await self._drop_all()

    async def _drop_all(self):
        self._cut_left = None
        for conn in list(self._conns):
            for w in conn:
                w.transport.abort()
        self._conns.clear()

    async def _shutdown(self):
        self._listener.close()
        await self._drop_all()
        self._flowing.set()
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def _serve(self, client_reader, client_writer):
        self.connections += 1
        if self.refuse:
            client_writer.transport.abort()
            return
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.target)
        except OSError:
            client_writer.transport.abort()
            return
        conn = (client_writer, server_writer)
        self._conns.add(conn)
        try:
            await asyncio.gather(self._pump(client_reader, server_writer, conn, up=True),
                                 self._pump(server_reader, client_writer, conn, up=False))
        except asyncio.CancelledError:
            pass   # close()
        finally:
            self._conns.discard(conn)
            for w in conn:
                w.transport.abort()

    async def _pump(self, reader, writer, conn, up):
        # Bounded, so that a stalled or slow client holds the server back as a socket would.
        queue = asyncio.Queue(maxsize=64)
        loop = asyncio.get_running_loop()

        async def read():
            try:
                while True:
                    data = await reader.read(1 << 16)   # 64 chunks of 64 KiB in flight
                    if up and data:
                        self.chunks_up += 1
                    await queue.put((loop.time(), data))
                    if not data:
                        return
            except OSError:
                await queue.put((loop.time(), None))   # a reset: passed on as a reset

        reading = asyncio.ensure_future(read())
        try:
            while True:
                arrived, data = await queue.get()
                wait = arrived + self.delay - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    for w in conn:
                        w.transport.abort()
                    return
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                if up:
                    self.bytes_up += len(data)
                    writer.write(data)
                    await writer.drain()
                    continue
                while data:
                    await self._flowing.wait()
                    if conn not in self._conns:
                        return
                    n = len(data)
                    for left in (self._cut_left, self._stall_left):
                        if left is not None:
                            n = min(n, left)
                    part, data = data[:n], data[n:]
                    self.bytes_down += len(part)   # counted first: the client may be quick
                    writer.write(part)
                    if self._stall_left is not None:
                        self._stall_left -= len(part)
                        if self._stall_left <= 0:
                            self._stall_left = None
                            self._flowing.clear()
                    if self._cut_left is not None:
                        self._cut_left -= len(part)
                        if self._cut_left <= 0:
                            await writer.drain()
                            await self._drop_all()
                            return
                    await writer.drain()
        except (OSError, ConnectionError):
            pass
        finally:
            reading.cancel()


# --- pytest fixtures -----------------------------------------------------------------------------
# xrootd_server, http_server and s3_server: one server of each kind for the session, started again
# for the next test if a test killed it (an S3 server started again has new credentials: a test
# that kills its server had better use new_server("kind"), its own, closed after it). Proxies made
# with server.proxy() in a test are closed after it. Each fixture fails (not skips) when its server
# cannot run here: the tests' command installs everything, so a missing piece is a broken setup.

try:
    import pytest
except ImportError:  # the helpers above work without pytest
    pytest = None

if pytest is not None:

    def _session_server(kind):
        reason = missing(kind)
        if reason:
            pytest.fail(reason, pytrace=False)
        if kind == "xrootd":
            configure_xrootd_client()
        server = start_server(kind)
        try:
            yield server
        finally:
            server.close()

    def _for_one_test(server):
        # A test before may have killed the shared server: bring it back. Proxies made by this
        # test are closed after it.
        if not server.alive:
            server.start()
        proxies = len(server._proxies)
        yield server
        for p in server._proxies[proxies:]:
            p.close()
        del server._proxies[proxies:]

    @pytest.fixture(scope="session")
    def _xrootd_session():
        yield from _session_server("xrootd")

    @pytest.fixture(scope="session")
    def _http_session():
        yield from _session_server("http")

    @pytest.fixture(scope="session")
    def _s3_session():
        yield from _session_server("s3")

    @pytest.fixture
    def xrootd_server(_xrootd_session):
        """Debian's xrootd on a loopback port, shared by the session (see XRootDServer). The
        XRootD client of the process is set to fail fast (configure_xrootd_client())."""
        yield from _for_one_test(_xrootd_session)

    @pytest.fixture
    def http_server(_http_session):
        """nginx on a loopback port, shared by the session (see HTTPServer)."""
        yield from _for_one_test(_http_session)

    @pytest.fixture
    def s3_server(_s3_session):
        """moto's S3 server on a loopback port, shared by the session (see S3Server)."""
        yield from _for_one_test(_s3_session)

    @pytest.fixture
    def new_server():
        """new_server(kind): a server of the test's own, closed after the test."""
        servers = []

        def make(kind, **kwargs):
            reason = missing(kind)
            if reason:
                pytest.fail(reason, pytrace=False)
            if kind == "xrootd":
                configure_xrootd_client()
            servers.append(start_server(kind, **kwargs))
            return servers[-1]

        yield make
        for s in servers:
            s.close()

    @pytest.fixture
    def tcp_proxy():
        """tcp_proxy(server or port, **settings): a TcpProxy closed after the test."""
        proxies = []

        def make(target, **settings):
            if isinstance(target, _Server):
                proxies.append(target.proxy(**settings))
            else:
                proxies.append(TcpProxy(target, **settings))
            return proxies[-1]

        yield make
        for p in proxies:
            p.close()
