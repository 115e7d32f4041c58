#!/usr/bin/env bash
# One command from a fresh clone to a finished extraction: installs what is
# missing, builds the library and its host programs in build/demo, generates
# a sample device, extracts it into build/demo/out (or the folder given) and
# writes its readable export beside it (build/demo/out-export/index.html).
# Nothing is written into the source tree outside build/.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/demo"
out=${1:-$build/out}
"$top/scripts/bootstrap.sh"
mkdir -p "$top/build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DUSERDB_BUILD_TESTS=OFF -DUSERDB_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target userdb-extract userdb-make-device \
    -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
"$build/tools/extract/userdb-extract" --demo --out "$out" --export "$out-export"
echo
echo "The programs are $build/tools/extract/userdb-extract"
echo "and $build/tools/make_device/userdb-make-device; for example:"
echo "  $build/tools/make_device/userdb-make-device /tmp/my-phone"
echo "  $build/tools/extract/userdb-extract --simulate /tmp/my-phone --list"
