#!/usr/bin/env bash
# Builds and runs every test: the C++ tests of the core, then the Python tests of the module.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
# .venv comes first even when another virtual environment is active.
export PATH="$PWD/.venv/bin:$PATH"
.venv/bin/python scripts/check_layers.py

# One CMake build, in build/venv, makes the module, the C++ tests and the benchmarks, so the core
# is compiled once; pip installs the package with the extras its tests use in .venv (and the
# particle package, which the PDG mass table is checked against), ctest runs the tests of the same
# build.
.venv/bin/python -m pip install -q --no-build-isolation --config-settings=build-dir=build/venv \
    --config-settings=cmake.define.BREVLA_BUILD_TESTS=ON \
    --config-settings=cmake.define.BREVLA_BUILD_BENCH=ON ".[dask,plot,pandas,physics,xrootd,http,s3]" particle
scripts/check_types.sh
scripts/api_docs.sh
ctest --test-dir build/venv --output-on-failure --no-tests=error --parallel "$(nproc)"

# pytest exits 5 when it collects nothing; that is a failure here like any other.
.venv/bin/python -m pytest -q tests/python

# Every fuzz target for a short while, after replaying the inputs that once broke one.
scripts/fuzz.sh 30
