#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with Clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time.
#
#   scripts/fuzz.sh                 every target, 60 s each
#   scripts/fuzz.sh 600             every target, 10 minutes each
#   scripts/fuzz.sh 30 fuzz_plist   the named targets only
#
# Each target first runs every input of tests/fuzz/regressions/<target>/,
# then fuzzes from its seeds in tests/fuzz/corpus/<target>/. What it learns
# stays below build/fuzz/corpus/, crashes go to build/fuzz/crashes/<target>/;
# the tree is not changed. FUZZ_JOBS sets the build's parallelism,
# FUZZ_MAX_LEN the largest input (1 MiB for the targets that read property
# lists, 64 KiB for the others).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
case "$seconds" in
    '' | *[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 64 ;;
esac
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
dir="$top/build/fuzz"
mkdir -p "$dir"

cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
    echo "fuzz: clang is missing (scripts/bootstrap.sh installs it)" >&2
    exit 1
fi

# Warnings are the plain build's business: Clang warns where GCC does not,
# and a warning must not keep the fuzzers from running.
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUSERDB_WERROR=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DUSERDB_FUZZ=ON -DUSERDB_SANITIZE=address,undefined \
    -DUSERDB_BUILD_TESTS=OFF -DUSERDB_BUILD_TOOLS=OFF -DUSERDB_BUILD_BENCH=OFF \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for exe in "$dir"/tests/fuzz/fuzz_*; do
        [ -f "$exe" ] && [ -x "$exe" ] && targets+=("$(basename "$exe")")
    done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets were built" >&2; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The library logs nowhere unless asked.
unset USERDB_LOG

failed=()
for t in "${targets[@]}"; do
    exe="$dir/tests/fuzz/$t"
    if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then
        echo "fuzz: no target $t" >&2
        failed+=("$t")
        continue
    fi
    echo "=== $t: ${seconds} s ==="
    seeds="$top/tests/fuzz/corpus/$t"
    regressions="$top/tests/fuzz/regressions/$t"
    work="$dir/corpus/$t"
    crashes="$dir/crashes/$t"
    mkdir -p "$work" "$crashes"
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        if ! "$exe" -runs=1 "$regressions"/* >"$dir/$t.regressions.log" 2>&1; then
            cat "$dir/$t.regressions.log"
            failed+=("$t: regression")
            continue
        fi
    fi
    # Targets that reach property lists take inputs of up to 1 MiB, enough
    # for lists nested far past the layer's limit; the others stay small,
    # where the fuzzer runs fastest.
    case "$t" in
        fuzz_plist | fuzz_dl_message | fuzz_file_relay_reply | fuzz_keybag) max_len=1048576 ;;
        *) max_len=65536 ;;
    esac
    max_len=${FUZZ_MAX_LEN:-$max_len}
    dirs=("$work")
    [ -d "$seeds" ] && dirs+=("$seeds")
    if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
        -print_final_stats=1 -artifact_prefix="$crashes/" "${dirs[@]}" >"$dir/$t.log" 2>&1; then
        tail -n 60 "$dir/$t.log"
        failed+=("$t")
        continue
    fi
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$dir/$t.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz FAILED: ${failed[*]} (inputs in $dir/crashes)" >&2
    exit 1
fi
echo "fuzz: ${targets[*]} ran ${seconds} s each without a finding"
