#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
# deps.sh may have put a newer cmake in .venv.
export PATH="$PWD/.venv/bin:$PATH"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[[ -f build/sanitize/CMakeCache.txt ]] && generator=()
cmake -S . -B build/sanitize "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DBREVLA_SANITIZE=ON \
    -DBREVLA_BUILD_PYTHON=OFF -DBREVLA_BUILD_BENCH=OFF >/dev/null
cmake --build build/sanitize --parallel
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/sanitize --output-on-failure --parallel "$(nproc)"
