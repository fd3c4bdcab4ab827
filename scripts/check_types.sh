#!/usr/bin/env bash
# Checks the types: python/_brevla.pyi against the native module installed in .venv (stubtest),
# and the annotated modules of the package (mypy, as [tool.mypy] in pyproject.toml sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

# The stub is taken from the source tree, ahead of the installed copy, so that what is checked is
# what the next install ships.
MYPYPATH=python .venv/bin/python -m mypy.stubtest _brevla \
    --allowlist scripts/stubtest_allowlist.txt
.venv/bin/python -m mypy
