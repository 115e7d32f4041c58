#!/bin/bash
# Builds the win64-deps prefix from Debian 12 source packages (deb-src needed).
#   build-win64-deps.sh PREFIX WORKDIR [JOBS]
# Needs: g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev dpkg-dev
#        autoconf automake libtool pkg-config cmake ninja-build tcl python3 (qtbase configure)
set -euo pipefail
PREFIX=$1
WORK=$2
JOBS=${3:-$(nproc)}
HOST=x86_64-w64-mingw32
mkdir -p "$WORK" "$PREFIX"/{bin,lib/pkgconfig,include,share/cmake}
PREFIX=$(cd "$PREFIX" && pwd)
WORK=$(cd "$WORK" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
t() { echo "[$(date +%T)] $*"; }

cd "$WORK"
t "sources"
[ -d qtbase-opensource-src-5.15.8+dfsg ] || apt-get source -q qtbase-opensource-src=5.15.8+dfsg-11+deb12u3
[ -d sqlite3-3.40.1 ] || apt-get source -q sqlite3=3.40.1-2+deb12u2
[ -d libplist-2.2.0 ] || apt-get source -q libplist=2.2.0-6
[ -d libarchive-3.6.2 ] || apt-get source -q libarchive

# The toolchain file lives in the prefix; it finds the prefix from its own path.
cp "$HERE/mingw-w64-x86_64.cmake" "$PREFIX/share/cmake/"
TC=$PREFIX/share/cmake/mingw-w64-x86_64.cmake

t "qtbase (Core, Test)"
rm -rf qt-build && mkdir qt-build && cd qt-build
MAKEFLAGS=-j$JOBS ../qtbase-opensource-src-5.15.8+dfsg/configure \
  -xplatform win32-g++ -device-option CROSS_COMPILE=$HOST- \
  -prefix "$PREFIX" -release -shared -opensource -confirm-license \
  -nomake examples -nomake tests -no-opengl -no-gui -no-widgets -no-dbus \
  -qt-zlib -qt-pcre -no-icu -no-openssl \
  -no-sql-sqlite -no-sql-odbc -no-sql-mysql -no-sql-psql -no-sql-ibase \
  -no-feature-network -no-feature-sql -no-feature-xml -no-feature-concurrent >configure.log
make -j"$JOBS" >make.log 2>&1
make install >install.log 2>&1
cd "$WORK"

t "sqlite3 amalgamation"
rm -rf sqlite-build && mkdir sqlite-build && cd sqlite-build
../sqlite3-3.40.1/configure --disable-tcl >conf.log 2>&1
make sqlite3.c sqlite3.h >make.log 2>&1
$HOST-gcc -O2 -shared -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS5 \
  -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_JSON1 -DSQLITE_ENABLE_COLUMN_METADATA \
  -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_SECURE_DELETE '-DSQLITE_API=__declspec(dllexport)' \
  sqlite3.c -o "$PREFIX/bin/libsqlite3-0.dll" -Wl,--out-implib,"$PREFIX/lib/libsqlite3.dll.a" -static-libgcc
cp sqlite3.h sqlite3ext.h "$PREFIX/include/"
cat >"$PREFIX/lib/pkgconfig/sqlite3.pc" <<'EOF'
prefix=${pcfiledir}/../..
exec_prefix=${prefix}
libdir=${exec_prefix}/lib
includedir=${prefix}/include

Name: SQLite
Description: SQL database engine (mingw-w64 build of Debian's sqlite3 3.40.1 source)
Version: 3.40.1
Libs: -L${libdir} -lsqlite3
Cflags: -I${includedir}
EOF
cd "$WORK"

t "libplist"
rm -rf plist-build && cp -a libplist-2.2.0 plist-build && cd plist-build
NOCONFIGURE=1 ./autogen.sh >autogen.log 2>&1
# configure.ac prefers clang when CC is unset: name the cross compilers.
./configure --host=$HOST CC=$HOST-gcc CXX=$HOST-g++ --prefix="$PREFIX" \
  --without-cython --enable-shared --disable-static >conf.log 2>&1
make -j"$JOBS" >make.log 2>&1
make install >install.log 2>&1
cd "$WORK"

t "libarchive (+bsdtar)"
rm -rf archive-build && mkdir archive-build && cd archive-build
cmake -S ../libarchive-3.6.2 -B . -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DENABLE_ZLIB=ON \
  -DZLIB_LIBRARY=/usr/$HOST/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$HOST/include \
  -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF \
  -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF \
  -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF \
  -DPOSIX_REGEX_LIB=NONE -DENABLE_CNG=OFF -DENABLE_TAR=ON -DENABLE_TAR_SHARED=ON \
  -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF -DENABLE_ICONV=OFF \
  -DENABLE_TEST=OFF -DENABLE_WERROR=OFF >conf.log 2>&1
ninja -j"$JOBS" >build.log 2>&1
ninja install >install.log 2>&1
cd "$WORK"

t "runtime, strip, relocatable .pc"
cp /usr/lib/gcc/$HOST/12-posix/libstdc++-6.dll /usr/lib/gcc/$HOST/12-posix/libgcc_s_seh-1.dll \
   /usr/$HOST/lib/libwinpthread-1.dll "$PREFIX/bin/"
rm -rf "$PREFIX/share/man" "$PREFIX"/lib/*.la "$PREFIX/lib/libarchive_static.a" "$PREFIX"/lib/libQt5Bootstrap.*
$HOST-strip --strip-unneeded "$PREFIX"/bin/*.dll "$PREFIX"/bin/*.exe
strip "$PREFIX"/bin/{qmake,moc,rcc,qlalr,tracegen} 2>/dev/null || true
sed -i "s|^prefix=$PREFIX\$|prefix=\${pcfiledir}/../..|" "$PREFIX"/lib/pkgconfig/*.pc
cp "$HERE/win64-deps-env.sh" "$PREFIX/share/"
[ ! -f "$HERE/README.win64-deps" ] || cp "$HERE/README.win64-deps" "$PREFIX/"
cp "$0" "$PREFIX/share/build-win64-deps.sh"
t "done: $(du -sh "$PREFIX" | cut -f1)"
