"""Files read from elsewhere: fsspec URLs (`root://` over XRootD, `http(s)://`, `s3://`, any other
protocol fsspec knows) and Python binary file objects. Their bytes are fetched by ranges into
native `FetchedFile`s, which a chain reads as it reads local files: opening fetches the file's
head and its trailer, and every read first fetches what the chain plans for it (whole standard
records; per-column directories, then the selected columns' streams), joined into few requests
that run concurrently, then drops them again."""
import concurrent.futures
import errno
import os
import re
import threading
import time
import urllib.parse

import _brevla

from ._batches import join_results
from ._extras import require

_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
# The extra each protocol's file system comes with; any other protocol needs fsspec alone.
_EXTRA = {"root": "xrootd", "http": "http", "https": "http", "s3": "s3", "s3a": "s3"}
_WILDCARDS = "*?["

# How much of a file opening fetches first: the file header and the dictionary record.
HEAD = 64 * 1024
# Ranges nearer than GAP are fetched as one, up to MAX_REQUEST bytes a request (uproot's defaults).
GAP = 32 * 1024
MAX_REQUEST = 10 * 1024 * 1024
# A read whose plan exceeds WINDOW bytes runs in parts, so that no read holds a whole large file.
WINDOW = 256 * 1024 * 1024
# Rounds of fetching before a plan or an open that never settles is an error.
_ROUNDS = 64
_REQUESTS = concurrent.futures.ThreadPoolExecutor(max_workers=16,
                                                  thread_name_prefix="brevla-fetch")
# Files are opened on a pool of their own, since each opening waits on requests of the first.
_OPENINGS = concurrent.futures.ThreadPoolExecutor(max_workers=16,
                                                  thread_name_prefix="brevla-open")


def is_url(item):
    return isinstance(item, str) and _URL.match(item) is not None


def is_file_object(item):
    return not isinstance(item, (str, bytes, os.PathLike)) and hasattr(item, "seek") and \
        (hasattr(item, "readinto") or hasattr(item, "read"))


def is_remote(item):
    """Whether `item` is read by ranges here rather than by the native chain from a path."""
    return (is_url(item) and not item.lower().startswith("file://")) or is_file_object(item)


def local(item):
    """A `file://` URL as the local path it names; anything else as it is."""
    if isinstance(item, str) and item.lower().startswith("file://"):
        parsed = urllib.parse.urlparse(item)
        return urllib.parse.unquote(parsed.path)
    return item


class Options:
    """How remote files are read. `storage_options` go to the fsspec file system (credentials,
    headers, ...), but for brevla's own `timeout` (seconds one request may take, 30 by default,
    also given to the file systems that take one) and `retries` (of a request that failed for
    another reason than a missing file or a refusal, 3 by default, with backoff)."""

    def __init__(self, storage_options=None):
        self.given = dict(storage_options or {})
        storage = dict(self.given)
        self.timeout = float(storage.pop("timeout", 30.0))
        self.retries = int(storage.pop("retries", 3))
        if self.timeout <= 0 or self.retries < 0:
            raise ValueError("storage_options: timeout must be above 0 and retries 0 or more")
        self.storage = storage

    def file_system(self, url):
        """The fsspec file system and path of `url`."""
        scheme = url.split("://", 1)[0].lower()
        extra = _EXTRA.get(scheme, "remote")
        require(extra, f"reading {scheme}:// files")
        import fsspec
        storage = dict(self.storage)
        _timeouts(scheme, storage, self.timeout)
        try:
            return fsspec.core.url_to_fs(url, **storage)
        except ValueError as error:
            raise ValueError(f"{url}: {error}") from None


def _timeouts(scheme, storage, timeout):
    """Gives the file systems that take a timeout ours, unless the caller gave one."""
    if scheme == "root":
        storage.setdefault("timeout", int(max(1, timeout)))
    elif scheme in ("http", "https"):
        import aiohttp
        kwargs = dict(storage.get("client_kwargs") or {})
        kwargs.setdefault("timeout", aiohttp.ClientTimeout(total=None, sock_connect=timeout,
                                                           sock_read=timeout))
        storage["client_kwargs"] = kwargs
    elif scheme in ("s3", "s3a"):
        config = dict(storage.get("config_kwargs") or {})
        config.setdefault("connect_timeout", timeout)
        config.setdefault("read_timeout", timeout)
        storage["config_kwargs"] = config


class _Changed(Exception):
    """An answer that shows the file is not the one opened (another size)."""


class _FsspecSource:
    """A file on an fsspec file system, read one range a request."""

    # Ranges one request may carry.
    many = 1

    def __init__(self, url, fs, path):
        self.name = url
        self.fs, self.path = fs, path
        # The file's size, once an answer has told it.
        self.size = None

    def read(self, ranges):
        """The bytes of every (start, stop) range, to the end of the file where stop is None."""
        return [self.fs.cat_file(self.path, start=start, end=stop) for start, stop in ranges]

    def ask_size(self):
        return self.fs.size(self.path)


class _XRootDSource(_FsspecSource):
    """A file on an XRootD server: several ranges in one vector read (kXR_readv)."""

    many = 1024

    def read(self, ranges):
        if len(ranges) == 1 or any(stop is None for _, stop in ranges):
            return super().read(ranges)
        # fsspec-xrootd's cat_ranges is one vector read, split where the server's limits ask.
        return self.fs.cat_ranges([self.path] * len(ranges), [start for start, _ in ranges],
                                  [stop for _, stop in ranges])


class _HttpSource(_FsspecSource):
    """A file on an HTTP server: several ranges in one request (multipart/byteranges), every
    answer checked to be the ranges asked for, of a file of the size first seen."""

    many = 1024

    def read(self, ranges):
        from fsspec.asyn import sync
        return sync(self.fs.loop, self._get, ranges)

    async def _get(self, ranges):
        kwargs = self.fs.kwargs.copy()
        headers = dict(kwargs.pop("headers", None) or {})
        headers["Range"] = "bytes=" + ",".join(
            f"{start}-" if stop is None else f"{start}-{stop - 1}" for start, stop in ranges)
        session = await self.fs.set_session()
        async with session.get(self.fs.encode_url(self.path), headers=headers, **kwargs) as r:
            if r.status == 416:
                raise _Changed(f"the server has no bytes {ranges[0][0]}.. (HTTP 416)")
            r.raise_for_status()
            if r.status != 206:
                raise _BadAnswer(f"the server does not serve byte ranges (HTTP {r.status})")
            kind = r.headers.get("Content-Type", "")
            body = await r.read()
        if kind.startswith("multipart/byteranges"):
            parts = [(self._seen(content_range), data)
                     for content_range, data in _multipart(body, kind)]
        else:
            parts = [(self._seen(r.headers.get("Content-Range")), body)]
        return [_cut(parts, start, stop, self.size) for start, stop in ranges]

    def _seen(self, content_range):
        """The first byte of an answer's part; its file size must be the one first seen."""
        match = _CONTENT_RANGE.fullmatch((content_range or "").strip())
        if match is None:
            raise _BadAnswer(f"an answer without a usable Content-Range ({content_range!r})")
        total = int(match[2])
        if self.size is None:
            self.size = total
        elif total != self.size:
            raise _Changed(f"the server now gives its size as {total} bytes, not {self.size}")
        return int(match[1])


_BOUNDARY = re.compile(r'boundary="?([^";]+)"?')


def _multipart(body, kind):
    """The (Content-Range, bytes) parts of a multipart/byteranges answer, found with `find` on
    the whole body (a part's bytes may hold anything, the boundary line excepted)."""
    match = _BOUNDARY.search(kind)
    if match is None:
        raise _BadAnswer(f"a multipart answer without a boundary ({kind!r})")
    delimiter = b"--" + match[1].encode()
    parts = []
    at = body.find(delimiter)
    while at >= 0 and body[at + len(delimiter):at + len(delimiter) + 2] != b"--":
        head_end = body.find(b"\r\n\r\n", at)
        if head_end < 0:
            raise _BadAnswer("a multipart answer cut short")
        headers = body[at + len(delimiter):head_end].decode("latin-1").split("\r\n")
        content_range = next((line.split(":", 1)[1] for line in headers
                              if line.lower().startswith("content-range:")), None)
        end = body.find(b"\r\n" + delimiter, head_end + 4)
        if end < 0:
            raise _BadAnswer("a multipart answer cut short")
        parts.append((content_range, body[head_end + 4:end]))
        at = end + 2
    return parts


class _BadAnswer(OSError):
    """An answer that is not what was asked: the whole file for a range, or other ranges."""


_CONTENT_RANGE = re.compile(r"bytes (\d+)-\d+/(\d+)")


def _cut(parts, start, stop, size):
    """The bytes [start, stop) from the answer part that holds them (up to the end of a file of
    `size` bytes, as a read past the end gives elsewhere)."""
    for first, data in parts:
        end = first + len(data)
        if first <= start and (stop is None or stop <= end or end == size):
            return data[start - first:None if stop is None else stop - first]
    raise _BadAnswer(f"the server's answer lacks bytes {start}..{stop}")


class _FileObjectSource:
    """A Python binary file object, read by seeking under a lock (its position is shared)."""

    many = 1

    def __init__(self, obj):
        self.obj = obj
        self.name = str(getattr(obj, "name", None) or repr(obj))
        self.lock = threading.Lock()
        self.size = None

    def read(self, ranges):
        return [self._read(start, stop) for start, stop in ranges]

    def _read(self, start, stop):
        with self.lock:
            self.obj.seek(start)
            if stop is None:
                return bytes(self.obj.read())
            want = stop - start
            if not hasattr(self.obj, "readinto"):
                return bytes(self.obj.read(want))
            out = bytearray(want)
            view = memoryview(out)
            got = 0
            while got < want:
                n = self.obj.readinto(view[got:])
                if not n:
                    break
                got += n
            return bytes(out[:got])

    def ask_size(self):
        with self.lock:
            return self.obj.seek(0, os.SEEK_END)


def _source(item, options):
    if is_file_object(item):
        return _FileObjectSource(item)
    fs, path = options.file_system(item)
    protocol = fs.protocol if isinstance(fs.protocol, str) else fs.protocol[0]
    kind = {"root": _XRootDSource, "http": _HttpSource, "https": _HttpSource}.get(
        protocol, _FsspecSource)
    return kind(item, fs, path)


def expand(items, options):
    """`items` with every remote glob pattern replaced by the files it matches, sorted."""
    out = []
    for item in items:
        if is_url(item) and is_remote(item) and any(c in item for c in _WILDCARDS):
            fs, path = options.file_system(item)
            matches = sorted(fs.glob(path))
            if not matches:
                raise FileNotFoundError(errno.ENOENT, "no HIPO file matches", item)
            out.extend(fs.unstrip_protocol(match) for match in matches)
        else:
            out.append(item)
    return out


def _where(ranges):
    start, stop = ranges[0][0], ranges[-1][1]
    span = f"bytes {start}..{'end' if stop is None else stop}"
    return span if len(ranges) == 1 else f"{len(ranges)} ranges in {span}"


def _failed(source, ranges, error, tries):
    """The OSError of a request that failed: the URL, the bytes asked for, and why."""
    where = _where(ranges)
    if isinstance(error, FileNotFoundError):
        return FileNotFoundError(errno.ENOENT, f"no such file ({error})", source.name)
    if isinstance(error, PermissionError):
        return PermissionError(errno.EACCES, f"access refused ({error})", source.name)
    if isinstance(error, _Changed):
        return OSError(errno.EIO, f"reading {where}: {error}: {_CHANGED}", source.name)
    after = f" after {tries} tries" if tries > 1 else ""
    return OSError(errno.EIO, f"reading {where} failed{after}: {type(error).__name__}: {error}",
                   source.name)


# XRootD's client raises a plain OSError with the server's error code in its text: kXR_NotFound,
# and kXR_NotAuthorized for a refusal.
_XROOTD_NOT_FOUND = re.compile(r"\[3011\]")
_XROOTD_REFUSED = re.compile(r"\[3010\]")
_CHANGED = "the file changed since it was opened"


def _final(error):
    """The error that trying again cannot mend (a missing file, a refusal, a changed file, a
    server without ranges), as the class that says so; None for any other."""
    if isinstance(error, (FileNotFoundError, PermissionError, _Changed, _BadAnswer)):
        return error
    text = str(error)
    status = getattr(error, "status", None)  # an HTTP answer's
    if status in (404, 410) or _XROOTD_NOT_FOUND.search(text):
        return FileNotFoundError(errno.ENOENT, text)
    if status in (401, 403) or _XROOTD_REFUSED.search(text):
        return PermissionError(errno.EACCES, text)
    if status == 416:
        return _Changed(text)
    return None


def _request(source, ranges, retries):
    """One request, retried with backoff where the failure may pass."""
    for attempt in range(retries + 1):
        try:
            return source.read(ranges)
        except Exception as error:  # noqa: BLE001 - each protocol fails in its own classes
            final = _final(error)
            if final is not None:
                raise _failed(source, ranges, final, attempt + 1) from error
            if attempt == retries:
                raise _failed(source, ranges, error, attempt + 1) from error
            time.sleep(0.1 * 4 ** attempt)
    raise AssertionError("unreachable")


def requests_of(source, ranges):
    """(source, ranges) requests for `ranges` (start, stop) of one file: as many ranges a request
    as the protocol carries (HTTP and XRootD up to 1,024, as uproot asks) and MAX_REQUEST
    bytes."""
    out, batch, size = [], [], 0
    for start, stop in ranges:
        if batch and (len(batch) == source.many or size + (stop - start) > MAX_REQUEST):
            out.append((source, batch))
            batch, size = [], 0
        batch.append((start, stop))
        size += stop - start
    if batch:
        out.append((source, batch))
    return out


def fetch(requests, timeout, retries):
    """The bytes of every range of every (source, ranges) request, the requests run
    concurrently. A request running longer than `timeout` is an OSError naming its URL and
    ranges; Ctrl-C stops the wait (requests under way finish in the background and are
    dropped)."""
    started = {}

    def run(i, source, ranges):
        started[i] = time.monotonic()
        return _request(source, ranges, retries)

    futures = {_REQUESTS.submit(run, i, *request): i for i, request in enumerate(requests)}
    try:
        pending = set(futures)
        while pending:
            done, pending = concurrent.futures.wait(
                pending, timeout=0.05, return_when=concurrent.futures.FIRST_EXCEPTION)
            for future in done:
                future.result()
            now = time.monotonic()
            for future in pending:
                i = futures[future]
                if i in started and now - started[i] > timeout:
                    source, ranges = requests[i]
                    raise OSError(errno.ETIMEDOUT, f"no answer within {timeout:g} s reading "
                                  f"{_where(ranges)}", source.name)
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    return [future.result() for future in futures]


class Remote:
    """A file read from elsewhere: its source and the native `FetchedFile` of its bytes."""

    def __init__(self, source, fetched):
        self.source = source
        self.fetched = fetched

    def get(self, ranges, options, keep=False):
        """Fetches the (offset, length) `ranges` and hands them over."""
        self.add(ranges, _flat(fetch(requests_of(self.source, _stops(ranges)), options.timeout,
                                     options.retries)), keep)

    def add(self, ranges, data, keep):
        """Hands fetched `data` over; a short answer means the file shrank since it was opened."""
        for (start, length), chunk in zip(ranges, data):
            if len(chunk) != length:
                raise OSError(errno.EIO, f"bytes {start}..{start + length} came back as "
                              f"{len(chunk)} bytes: {_CHANGED}", self.source.name)
            self.fetched.add(start, chunk, keep)


def _stops(ranges):
    return [(start, start + length) for start, length in ranges]


def _flat(results):
    return [chunk for request in results for chunk in request]


def _one(source, start, stop, options):
    [[data]] = fetch([(source, [(start, stop)])], options.timeout, options.retries)
    return data


def open_remote(item, options):
    """The opened `FetchedFile` of a URL or file object: its head (a file smaller than HEAD in
    one request), then from its trailer to its end, which gives its size where the head's
    answer did not, then whatever else opening asks for."""
    source = _source(item, options)
    head = _one(source, 0, HEAD, options)
    tail, size = b"", source.size
    if len(head) < HEAD and size is None:
        size = len(head)
    elif len(head) == HEAD:
        try:
            trailer = _brevla.FetchedFile.trailer_position(head)
        except _brevla.BrevlaError as error:
            raise type(error)(f"{source.name}: {error}") from None
        if HEAD <= trailer < (size or float("inf")):
            tail = _one(source, trailer, size, options)
            size = size or trailer + len(tail)
        elif size is None:
            # No trailer, or a file cut before it: the size is asked for, and the file scanned.
            size = _REQUESTS.submit(source.ask_size).result(timeout=options.timeout)
    remote = Remote(source, _brevla.FetchedFile(source.name, size))
    remote.add([(0, len(head))], [head], keep=True)
    if tail:
        remote.add([(size - len(tail), len(tail))], [tail], keep=True)
    for _ in range(_ROUNDS * 1024):
        missing = remote.fetched.open()
        if missing is None:
            return remote
        remote.get(missing, options, keep=True)
    raise OSError(errno.EIO, "opening does not settle", source.name)


class FetchingChain:
    """A native chain of which some files are read from elsewhere: every read first fetches what
    the chain plans for it, and drops it once read. Everything else is the native chain's."""

    def __init__(self, chain, remotes, options, lock=None):
        self._chain = chain
        self._remotes = remotes  # by the chain's file index
        self._options = options
        # One read at a time over these files: a read drops what it fetched once done, which
        # another read under way may still need.
        self._lock = lock or threading.Lock()

    def __getattr__(self, name):
        return getattr(self._chain, name)

    @property
    def storage_options(self):
        """The options the files were opened with, for opening them again (in a Dask task)."""
        return self._options.given

    def file_size(self, file):
        """The size of file `file` of the chain, a remote one's as its server gave it."""
        remote = self._remotes.get(file)
        return remote.fetched.size if remote else os.path.getsize(self._chain.files[file])

    def file_objects(self):
        """Whether some files are Python file objects, which only this process can read."""
        return any(isinstance(r.source, _FileObjectSource) for r in self._remotes.values())

    def __len__(self):
        return len(self._chain)

    def __contains__(self, name):
        return name in self._chain

    def filtered(self, **conditions):
        return FetchingChain(self._chain.filtered(**conditions), self._remotes, self._options,
                             self._lock)

    def _fetch(self, plan):
        """Fetches the (file, offset, length) ranges of a plan, all files' requests at once."""
        by_file = {}
        for file, start, length in plan:
            by_file.setdefault(file, []).append((start, length))
        requests, owners = [], []
        for file, ranges in by_file.items():
            remote = self._remotes[file]
            for request in requests_of(remote.source, _stops(ranges)):
                requests.append(request)
                owners.append(remote)
        data = fetch(requests, self._options.timeout, self._options.retries)
        for remote, (_, ranges), chunks in zip(owners, requests, data):
            remote.add([(start, stop - start) for start, stop in ranges], chunks, False)

    def _missing(self):
        """Fetches what reads asked for and did not find; whether there was any."""
        plan = [(file, start, length) for file, remote in self._remotes.items()
                for start, length in remote.fetched.missing()]
        if plan:
            self._fetch(plan)
        return bool(plan)

    def _read(self, call, **span):
        with self._lock:
            return self._fetched_read(call, span)

    def _fetched_read(self, call, span):
        try:
            for _ in range(_ROUNDS):
                plan = self._chain.plan_fetch(**span, gap=GAP, max_length=MAX_REQUEST)
                if not plan:
                    break
                self._fetch(plan)
            for _ in range(_ROUNDS):
                try:
                    result = call()
                except (_brevla.BrevlaError, OSError):
                    if not self._missing():
                        raise
                    continue
                if not self._missing():
                    return result
            raise OSError(errno.EIO, "a read of remote files does not settle")
        finally:
            self._release()

    def _release(self):
        for remote in self._remotes.values():
            remote.fetched.release()

    def _fits(self, selection, start, stop):
        """Whether a read of `selection` in [start, stop) fetches at most WINDOW bytes, fetching
        its rounds while they fit: a per-column record tells what the selected columns take only
        once its directory is in, below the whole record's bytes."""
        fetched = 0
        for _ in range(_ROUNDS):
            plan = self._chain.plan_fetch(selection=selection, entry_start=start,
                                          entry_stop=stop, gap=GAP, max_length=MAX_REQUEST)
            if not plan:
                return True
            fetched += sum(length for _, _, length in plan)
            if fetched > WINDOW:
                return False
            self._fetch(plan)
        return False

    def _windows(self, selection, start, stop):
        """[start, stop) whole when the read of `selection` fetches at most WINDOW bytes (then
        fetched already), else cut at record starts into parts whose records hold at most WINDOW
        bytes (whole records, the most a read of them fetches), so that a read never holds
        more."""
        start = 0 if start is None else start
        stop = self._chain.num_entries if stop is None else min(stop, self._chain.num_entries)
        if stop <= start or self._fits(selection, start, stop):
            return [(start, stop)]
        self._release()  # each part fetches its own
        whole = sum(length for _, _, length in self._chain.plan_fetch(
            entry_start=start, entry_stop=stop, gap=0, max_length=2 ** 63))
        if whole <= WINDOW:
            return [(start, stop)]
        starts = sorted({first for _, _, first, count in self._chain.record_spans()
                         if start < first < stop and count})
        parts = max(1, -(-whole // WINDOW))
        step = -(-len(starts) // parts) or 1
        cuts = [start] + starts[step - 1::step][:parts - 1] + [stop]
        return list(zip(cuts[:-1], cuts[1:]))

    def read_columns(self, selection, entry_start=None, entry_stop=None, threads=0):
        with self._lock:
            try:
                windows = self._windows(selection, entry_start, entry_stop)
            except BaseException:
                self._release()
                raise
            return join_results([
                self._fetched_read(
                    lambda a=a, b=b: self._chain.read_columns(selection, a, b, threads=threads),
                    dict(selection=selection, entry_start=a, entry_stop=b))
                for a, b in windows])

    def read_columns_at(self, selection, entries, threads=0):
        entries = list(entries)
        return self._read(lambda: self._chain.read_columns_at(selection, entries,
                                                              threads=threads),
                          selection=selection, entries=entries)

    def event_tags(self, entry_start=None, entry_stop=None, threads=0):
        return self._read(lambda: self._chain.event_tags(entry_start=entry_start,
                                                         entry_stop=entry_stop, threads=threads),
                          entry_start=entry_start, entry_stop=entry_stop)

    def event_entries(self, entry_start=None, entry_stop=None, threads=0):
        return self._read(lambda: self._chain.event_entries(entry_start=entry_start,
                                                            entry_stop=entry_stop,
                                                            threads=threads),
                          entry_start=entry_start, entry_stop=entry_stop)

    def composite_columns(self, bank, entry_start=None, entry_stop=None):
        return self._read(lambda: self._chain.composite_columns(bank, entry_start, entry_stop),
                          entry_start=entry_start, entry_stop=entry_stop)

    # What the record headers alone tell, which an empty selection plans.
    def record_compressions(self):
        return self._read(self._chain.record_compressions, selection=[])

    def file_compressions(self):
        return self._read(self._chain.file_compressions, selection=[])

    def record_decompressed_sizes(self):
        return self._read(self._chain.record_decompressed_sizes, selection=[])

    def skim(self, *args, **kwargs):
        return self._read(lambda: self._chain.skim(*args, **kwargs))

    def set_event_tag(self, *args, **kwargs):
        raise OSError(errno.EROFS, "tags are changed in place only in local files",
                      self._remotes[min(self._remotes)].source.name)

    set_event_tags = set_event_tag


def open_chain(items, storage_options=None):
    """The chain of `items` (paths, URLs, file objects): a native chain when all are local, else
    a `FetchingChain` over the remote ones opened concurrently."""
    options = Options(storage_options)
    items = expand([local(item) for item in items], options)
    positions = [i for i, item in enumerate(items) if is_remote(item)]
    opened = list(_OPENINGS.map(lambda i: open_remote(items[i], options), positions)) \
        if len(positions) > 1 else [open_remote(items[i], options) for i in positions]
    remotes = dict(zip(positions, opened))
    chain = _brevla.Chain([remotes[i].fetched if i in remotes else item
                           for i, item in enumerate(items)])
    return FetchingChain(chain, remotes, options) if remotes else chain
