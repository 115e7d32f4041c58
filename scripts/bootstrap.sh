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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
