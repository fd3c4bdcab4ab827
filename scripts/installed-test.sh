#!/usr/bin/env bash
# Tests a brevla installed from a wheel (not built here): every Python test, those reading
# tests/data/samples among them, then scripts/installed_smoke.py (a round trip in every codec,
# `brevla info` on a sample, a Dask read, the extras). scripts/wheel-check.sh runs it in its root,
# cibuildwheel after each build. Usage: scripts/installed-test.sh [PYTHON [SAMPLES_DIR]], PYTHON
# (default: python) having brevla[all], pytest and hypothesis.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${1:-python}
samples=(${2:+"$2"})
# No cache directory in the tree: cibuildwheel's tree may be read-only.
"$python" -m pytest -q -p no:cacheprovider tests/python
"$python" scripts/installed_smoke.py "${samples[@]}"
