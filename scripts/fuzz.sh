#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-19 (AddressSanitizer and UndefinedBehaviorSanitizer
# on the core too), writes their seed corpora, replays the kept regression inputs, then fuzzes each
# target for SECONDS (default 30). Fails if a regression input or a fuzzing run finds a fault;
# the input that did is left in build/fuzz/artifacts/<target>/.
#
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

scripts/deps.sh
# deps.sh may have put a newer cmake in .venv.
export PATH="$PWD/.venv/bin:$PATH"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
if ! installed clang-19 || ! installed libclang-rt-19-dev; then
    sudo=()
    [[ $(id -u) -ne 0 ]] && sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q clang-19 libclang-rt-19-dev
fi

build=build/fuzz
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[[ -f $build/CMakeCache.txt ]] && generator=()
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVLA_FUZZ=ON >/dev/null
cmake --build "$build" --parallel

shopt -s nullglob
"$build/fuzz/make_seeds" "$build/corpus" tests/data/samples/*.hipo

# The longest input each target is given: whole files are larger than single records or texts.
declare -A max_len=([whole_file]=131072 [record]=65536 [dictionary]=8192 [trailer]=65536
                    [codecs]=65536 [tag_patch]=131072 [batch]=4096)
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
failed=()
for target in whole_file record dictionary trailer codecs tag_patch batch; do
    binary=$build/fuzz/fuzz_$target
    artifacts=$build/artifacts/$target/
    mkdir -p "$artifacts" "$build/corpus/$target"
    options=(-timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$target]}"
             -artifact_prefix="$artifacts")
    regressions=(fuzz/regressions/"$target"/*)
    if ((${#regressions[@]})); then
        echo "== $target: replaying ${#regressions[@]} regression inputs"
        if ! "$binary" "${options[@]}" "${regressions[@]}" >"$build/$target.replay.log" 2>&1; then
            tail -n 40 "$build/$target.replay.log"
            failed+=("$target (regression)")
            continue
        fi
    fi
    echo "== $target: fuzzing for ${seconds}s"
    if ! "$binary" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        "$build/corpus/$target" >"$build/$target.log" 2>&1; then
        tail -n 40 "$build/$target.log"
        failed+=("$target")
        continue
    fi
    grep -E '^#[0-9]+[[:space:]]+DONE' "$build/$target.log" | tail -n 1 || true
done

if ((${#failed[@]})); then
    echo "scripts/fuzz.sh: faults found by: ${failed[*]} (inputs in $build/artifacts/)" >&2
    exit 1
fi
