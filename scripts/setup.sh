#!/usr/bin/env bash
# One command for a fresh machine: dependencies and the virtual environment .venv, the package
# and its extras installed in it, then a short demo.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
# .venv comes first even when another virtual environment is active.
export PATH="$PWD/.venv/bin:$PATH"
# The build directory scripts/test.sh uses too, so its build of the module and tests reuses this one.
.venv/bin/python -m pip install -q --no-build-isolation --config-settings=build-dir=build/venv \
    ".[dask,plot,pandas,physics,xrootd,http,s3]"
.venv/bin/python scripts/demo.py
