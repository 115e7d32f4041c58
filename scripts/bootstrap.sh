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
    zlib1g-dev
    # The export's browser test opens the exported pages in it.
    chromium
    # libFuzzer for scripts/fuzz.sh.
    clang-14 libclang-rt-14-dev
)

# scripts/bootstrap.sh win64: the cross toolchain and Wine for the Windows
# build; win64-kit: what building the Windows kit from source needs.
case "${1:-}" in
    win64)
        packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
                  wine64 xz-utils cmake ninja-build pkg-config) ;;
    win64-kit)
        packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev dpkg-dev
                  autoconf automake libtool pkg-config cmake ninja-build tcl python3) ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The Windows kit is built from Debian's source packages: add source entries
# beside the binary ones when there are none.
if [ "${1:-}" = win64-kit ] && ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && sed 's/^Types: deb$/Types: deb-src/' "$f" >"/etc/apt/sources.list.d/userdb-src-$(basename "$f")"
    done
    [ -f /etc/apt/sources.list ] && sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/userdb-src.list
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
