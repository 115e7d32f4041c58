#!/usr/bin/env bash
# One command from a fresh clone to a finished extraction: installs what is
# missing, builds the library and its host program, generates a sample
# device, extracts it into ./userdb-demo (or the folder given) and writes its
# readable export beside it (./userdb-demo-export/index.html).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-userdb-demo}
"$top/scripts/bootstrap.sh"
build="$top/build/demo"
mkdir -p "$top/build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DUSERDB_BUILD_TESTS=OFF -DUSERDB_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target userdb-extract -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
exec "$build/tools/extract/userdb-extract" --demo --out "$out" --export "$out-export"
