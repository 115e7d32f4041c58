#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, test and run.
# Quick and silent when everything is there already.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config make
    qtbase5-dev qtbase5-dev-tools
    libsqlite3-dev sqlite3
    libplist-dev
    libarchive-dev libarchive-tools cpio gzip
    libimobiledevice-dev libusbmuxd-dev usbmuxd libimobiledevice-utils
    libssl-dev
    # Phone numbers of contacts and messages compared as the same number.
    libphonenumber-dev
    zlib1g-dev
    # HEIC pictures of messages shown as JPEG in the export.
    libheif-dev libjpeg62-turbo-dev
    # The manual pages, and the Debian package's dependencies (dpkg-shlibdeps).
    help2man dpkg-dev
    # The export's browser test opens the exported pages in it.
    chromium
    # libFuzzer for scripts/fuzz.sh.
    clang-14 libclang-rt-14-dev
)

# scripts/bootstrap.sh win64: the cross toolchain and Wine for the Windows
# build; win64-kit: what building the Windows kit from source needs;
# win64-openssl: what building libcrypto for it from source needs. The last
# two fetch Debian source packages and so also need a deb-src entry.
sources=no
case "${1:-}" in
    win64)
        packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
                  wine64 xz-utils cmake ninja-build pkg-config) ;;
    win64-kit)
        packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev dpkg-dev
                  autoconf automake libtool pkg-config cmake ninja-build tcl python3)
        sources=yes ;;
    win64-openssl)
        packages=(gcc-mingw-w64-x86-64-posix dpkg-dev perl make)
        sources=yes ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

add_sources=no
if [ "$sources" = yes ] && ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    add_sources=yes
fi

if [ ${#missing[@]} -eq 0 ] && [ "$add_sources" = no ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    [ ${#missing[@]} -eq 0 ] || echo "Missing packages: ${missing[*]}" >&2
    [ "$add_sources" = no ] || echo "Missing: a deb-src entry beside the deb entries in /etc/apt" >&2
    echo "Install them with:" >&2
    echo "  sudo $0 ${1:-}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Source entries beside the binary ones, with the same URIs and suites.
if [ "$add_sources" = yes ]; then
    echo "Adding deb-src entries for Debian's source packages"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && sed 's/^Types: deb$/Types: deb-src/' "$f" >"/etc/apt/sources.list.d/userdb-src-$(basename "$f")"
    done
    [ -f /etc/apt/sources.list ] && sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/userdb-src.list
fi
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
