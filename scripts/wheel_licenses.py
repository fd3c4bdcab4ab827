"""Adds to a repaired wheel the license texts of the libraries auditwheel copied into it, which
their licenses (BSD, MIT, Apache-2.0) ask to ship with the binaries: each goes to
`<name>.dist-info/licenses/bundled/<library>.txt`, named in METADATA as a License-File.
Usage: python scripts/wheel_licenses.py BUILT_WHEEL REPAIRED_WHEEL (scripts/wheel-repair.sh runs
it). The texts are found through the package manager that installed the libraries (dpkg or rpm)."""
import base64
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile


def libraries_built_against(wheel):
    """soname -> real path of every library the wheel's modules load here, by ldd."""
    found = {}
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(wheel) as whl:
        for name in whl.namelist():
            if re.search(r"\.so(\.|$)", name):
                listing = subprocess.run(["ldd", whl.extract(name, tmp)], capture_output=True,
                                         text=True, check=True).stdout
                for soname, path in re.findall(r"^\s*(\S+) => (/\S+)", listing, re.M):
                    found[soname] = os.path.realpath(path)
    return found


def license_text(path):
    """The copyright file of the package that installed `path`."""
    dpkg = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
    if dpkg.returncode == 0:
        package = dpkg.stdout.split(":")[0]
        with open(f"/usr/share/doc/{package}/copyright", encoding="utf-8") as f:
            return f.read()
    rpm = subprocess.run(["rpm", "-qf", "--queryformat", "%{NAME}", path], capture_output=True,
                         text=True)
    if rpm.returncode == 0:
        files = subprocess.run(["rpm", "-qL", rpm.stdout], capture_output=True, text=True,
                               check=True).stdout.split()
        texts = [open(f, encoding="utf-8").read() for f in files if os.path.isfile(f)]
        if texts:
            return "\n".join(texts)
    sys.exit(f"wheel_licenses.py: no license found for {path} (neither dpkg nor rpm knows it)")


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main(built, repaired):
    sources = libraries_built_against(built)
    with zipfile.ZipFile(repaired) as whl:
        entries = {info.filename: (info, whl.read(info)) for info in whl.infolist()}
    dist_info = next(n.split("/")[0] for n in entries if n.endswith(".dist-info/METADATA"))
    added = {}
    for name in sorted(entries):
        # auditwheel names a copied library `<stem>-<hash>.so...` after its `<stem>.so...`.
        copied = re.fullmatch(r"[^/]+\.libs/(lib[^/]+?)-[0-9a-f]{8}\.so.*", name)
        if not copied:
            continue
        stem = copied.group(1)
        paths = {p for soname, p in sources.items() if soname.startswith(f"{stem}.so")}
        if len(paths) != 1:
            sys.exit(f"wheel_licenses.py: cannot tell which library {name} came from: {paths}")
        added[f"{dist_info}/licenses/bundled/{stem}.txt"] = license_text(paths.pop()).encode()
    metadata_name = f"{dist_info}/METADATA"
    info, metadata = entries[metadata_name]
    head, _, body = metadata.decode().partition("\n\n")
    head += "".join(f"\nLicense-File: {n.split('/licenses/', 1)[1]}" for n in added)
    entries[metadata_name] = (info, f"{head}\n\n{body}".encode())
    record_name = f"{dist_info}/RECORD"
    record_info = entries.pop(record_name)[0]
    for name, data in added.items():
        entries[name] = (zipfile.ZipInfo(name, date_time=record_info.date_time), data)
    lines = [record_line(n, data) for n, (_, data) in entries.items() if not n.endswith("/")]
    lines.append(f"{record_name},,")
    entries[record_name] = (record_info, ("\n".join(lines) + "\n").encode())
    with zipfile.ZipFile(repaired + ".tmp", "w", zipfile.ZIP_DEFLATED) as out:
        for info, data in entries.values():
            info.compress_type = zipfile.ZIP_DEFLATED
            out.writestr(info, data)
    os.replace(repaired + ".tmp", repaired)
    print("wheel_licenses.py: added " + ", ".join(sorted(added)))


if __name__ == "__main__":
    main(*sys.argv[1:])
