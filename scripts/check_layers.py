#!/usr/bin/env python3
"""Fails when a core source file includes a folder of its own layer or above.

The core's folders form layers, bottom to top; a file may include its own folder and folders of
lower layers only, so that read and write never include each other and nothing below reaches up.
`ops` holds the operations that need both (skim, decorate, batches of columns).
"""
import pathlib
import re
import sys

LAYERS = [
    ["error"],
    ["bytes", "containers"],
    ["compress", "schema", "tag", "file"],
    ["event"],
    ["wire"],
    ["read", "write"],
    ["ops"],
]
RANK = {folder: rank for rank, layer in enumerate(LAYERS) for folder in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def main():
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    faults = []
    for path in sorted(src.rglob("*.[ch]pp")):
        folder = path.relative_to(src).parts[0]
        if folder not in RANK:
            faults.append(f"{path.relative_to(src.parent)}: folder {folder!r} has no layer")
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(1) == folder:
                continue
            target = m.group(1)
            if RANK.get(target, len(LAYERS)) >= RANK[folder]:
                faults.append(f"{path.relative_to(src.parent)}:{number}: {folder} includes "
                              f"{target}, which is not below it")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print("layers, bottom to top: " + "  <-  ".join(", ".join(l) for l in LAYERS),
              file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
