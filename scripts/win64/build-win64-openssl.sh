#!/bin/bash
# Cross-builds OpenSSL's static libraries and headers for 64-bit
# Windows from Debian 12's source package into the kit's prefix, so that the
# Windows build decrypts backups on the host (with libcrypto; libssl comes
# with the same make target and is left unused). Only the libraries are built:
# no programs, tests, engines, modules or manual pages.
#   build-win64-openssl.sh PREFIX WORKDIR [JOBS]
# Needs: a deb-src entry for bookworm, dpkg-dev, perl, make and
#        gcc-mingw-w64-x86-64-posix (scripts/bootstrap.sh win64-openssl).
# About 75 s on 2 cores, the download included (docs/windows.md).
set -euo pipefail
PREFIX=$1
WORK=$2
JOBS=${3:-$(nproc)}
HOST=x86_64-w64-mingw32
mkdir -p "$WORK" "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
WORK=$(cd "$WORK" && pwd)
t() { echo "[$(date +%T)] $*"; }
fail() { echo "error: building libcrypto for Windows failed in $1; its last lines:" >&2; tail -n 20 "$1" >&2; exit 1; }

cd "$WORK"
t "openssl source"
# Newest first; a mirror may list a security update whose files it no longer
# (or does not yet) serve, so an older bookworm version is tried next.
src=
for v in $(apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -ruV); do
    dir=openssl-${v%-*}
    if [ -d "$dir" ] || apt-get source -q "openssl=$v" >"source-$v.log" 2>&1; then
        src=$dir
        break
    fi
    echo "openssl $v could not be fetched; trying an older version"
done
if [ -z "$src" ]; then
    echo "error: could not fetch Debian's openssl source package (apt-get source openssl):" >&2
    echo "       is there a deb-src entry for bookworm (scripts/bootstrap.sh win64-openssl)?" >&2
    cat source-*.log >&2 2>/dev/null || true
    exit 1
fi

t "libcrypto from $src"
rm -rf openssl-build && cp -a "$src" openssl-build && cd openssl-build
# CC is prefixed with the cross prefix: the -posix compiler, as for the rest
# of the kit. no-module and no-engine keep everything inside libcrypto.a, so
# nothing is loaded from a path at run time.
./Configure mingw64 no-shared no-tests no-module no-engine no-dso no-legacy no-deprecated \
    --cross-compile-prefix=$HOST- CC=gcc-posix --prefix="$PREFIX" --libdir=lib >configure.log 2>&1 || fail configure.log
make -j"$JOBS" build_libs >make.log 2>&1 || fail make.log
make install_dev >install.log 2>&1 || fail install.log
cd "$WORK"
rm -rf openssl-build
sed -i "s|^prefix=$PREFIX\$|prefix=\${pcfiledir}/../..|" "$PREFIX"/lib/pkgconfig/{libcrypto,libssl,openssl}.pc
t "done: $(grep -o '^Version: .*' "$PREFIX/lib/pkgconfig/libcrypto.pc")"
