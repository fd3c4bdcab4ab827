#!/usr/bin/env bash
# Builds and runs every test: the C++ tests of the core, then the Python tests of the module.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
python3 scripts/check_layers.py
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[[ -f build/tests/CMakeCache.txt ]] && generator=()
cmake -S . -B build/tests "${generator[@]}" -DBREVLA_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tests --parallel
ctest --test-dir build/tests --output-on-failure --parallel "$(nproc)"

python3 -m pip install -q --no-build-isolation .
# pytest exits 5 when it collects nothing; that is a failure here like any other.
python3 -m pytest -q tests/python
