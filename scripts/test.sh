#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and runs
# every test three times: a plain build with warnings as errors, an
# AddressSanitizer+UndefinedBehaviorSanitizer build, and a ThreadSanitizer build;
# a full run then runs the demo and every fuzz target for a few seconds.
#
#   scripts/test.sh            all three builds
#   scripts/test.sh plain      only the named builds (plain, asan, tsan)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/bootstrap.sh"

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(plain asan tsan)
jobs=$(nproc 2>/dev/null || echo 2)

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp"

mkdir -p "$top/build"
failed=()
for b in "${builds[@]}"; do
    case "$b" in
        plain) sanitize="" ;;
        asan) sanitize="address,undefined" ;;
        tsan) sanitize="thread" ;;
        win64) ;;
        *) echo "unknown build: $b" >&2; exit 64 ;;
    esac
    if [ "$b" = win64 ]; then
        continue
    fi
    dir="$top/build/$b"
    echo "=== $b build ==="
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUSERDB_WERROR=ON \
        -DUSERDB_SANITIZE="$sanitize" >"$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; failed+=("$b: configure"); continue; }
    if ! cmake --build "$dir" -j "$jobs"; then
        failed+=("$b: build")
        continue
    fi
    if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600); then
        failed+=("$b: tests")
    fi
done

# The README's first command must work from the same checkout.
if [ $# -eq 0 ]; then
    echo "=== demo ==="
    demo_out=$(mktemp -d)
    if ! "$top/scripts/demo.sh" "$demo_out/out" >"$demo_out.log" 2>&1; then
        cat "$demo_out.log"
        failed+=("demo")
    fi
    rm -rf "$demo_out" "$demo_out.log"
fi

# Every fuzz target for a few seconds (scripts/fuzz.sh runs them longer).
if [ $# -eq 0 ]; then
    echo "=== fuzz ==="
    if ! "$top/scripts/fuzz.sh" "${FUZZ_SECONDS:-5}"; then
        failed+=("fuzz")
    fi
fi

# Last, as it takes longest: the Windows DLL and its tests under Wine.
if [ $# -eq 0 ] || printf '%s\n' "${builds[@]}" | grep -qx win64; then
    echo "=== win64 build (under wine64) ==="
    if ! "$top/scripts/win64/run-tests.sh" "$jobs"; then
        failed+=("win64")
    fi
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "All builds passed: ${builds[*]}"
