#!/usr/bin/env bash
# Cross-builds the library, the host programs and every test as 64-bit
# Windows programs (MinGW-w64, warnings as errors) and runs the whole CTest
# suite under wine64. Called by scripts/test.sh win64.
#
# The dependency kit (Qt Core + Test, SQLite, libplist, libarchive) is
# unpacked from ../shared/win64/ beside the source tree when it is there, or
# else built from Debian's source packages by build-win64-deps.sh, into a
# cache folder outside the source tree (USERDB_WIN64_CACHE, by default
# ~/.cache/userdb-win64), and reused from there. OpenSSL's libcrypto, which
# the kit lacks, is built into it from Debian's source package by
# build-win64-openssl.sh once; without it the stage fails rather than test a
# build that cannot decrypt backups.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${1:-$(nproc 2>/dev/null || echo 2)}
cache=${USERDB_WIN64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/userdb-win64}
kit="$cache/win64-deps"
shared="$top/../shared/win64"
stamp="$kit/.userdb-kit"

"$top/scripts/bootstrap.sh" win64

mkdir -p "$cache"
if [ -f "$shared/win64-deps.tar.xz" ]; then
    want=$(sha256sum "$shared/win64-deps.tar.xz" | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        echo "Unpacking the Windows kit into $cache"
        rm -rf "$kit"
        tar -C "$cache" -xJf "$shared/win64-deps.tar.xz"
        echo "$want" >"$stamp"
    fi
elif [ ! -f "$kit/share/cmake/mingw-w64-x86_64.cmake" ]; then
    echo "Building the Windows kit from Debian source packages into $cache (about 9 minutes on 2 cores)"
    "$top/scripts/bootstrap.sh" win64-kit
    "$top/scripts/win64/build-win64-deps.sh" "$kit" "$cache/work" "$jobs"
    echo "built" >"$stamp"
fi

# The stamp names the recipe, so a changed recipe builds again.
openssl_stamp="$kit/.userdb-openssl"
want=$(sha256sum "$top/scripts/win64/build-win64-openssl.sh" | cut -d' ' -f1)
if [ "$(cat "$openssl_stamp" 2>/dev/null)" != "$want" ]; then
    echo "Building OpenSSL's libcrypto for Windows from Debian's source package into $kit"
    "$top/scripts/bootstrap.sh" win64-openssl
    "$top/scripts/win64/build-win64-openssl.sh" "$kit" "$cache/work" "$jobs"
    echo "$want" >"$openssl_stamp"
fi

dir="$top/build/win64"
mkdir -p "$top/build"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUSERDB_WERROR=ON \
    -DUSERDB_REQUIRE_OPENSSL=ON \
    -DCMAKE_TOOLCHAIN_FILE="$kit/share/cmake/mingw-w64-x86_64.cmake" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs"

# shellcheck source=/dev/null
. "$kit/share/win64-deps-env.sh" "$dir"
export WINEPREFIX="$cache/wineprefix"
# The first start of a prefix sets it up; done once here so that no test
# pays for it inside its time-out.
/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 || true
cd "$dir"
ctest --output-on-failure -j "$jobs" --timeout 600
