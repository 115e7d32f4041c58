#!/usr/bin/env bash
# The copy floor of an extraction: what the system's own cp takes to do the
# same copying. It copies the device image's file tree into the backup
# folder, then the wanted folders (address book, SMS with its attachments,
# notes) from that copy into the output tree, as the receiver copies each
# wanted file a second time from the backup.
#
#   bench/copy_floor.sh IMAGE BACKUP OUT
#
# --reflink=never: a copy-on-write file system would otherwise clone the
# data and copy nothing.
set -euo pipefail
image=$1 backup=$2 out=$3
mkdir -p "$backup" "$out"
cp -r --reflink=never "$image/root" "$backup/"
library="$backup/root/var/mobile/Library"
cp -r --reflink=never "$library/AddressBook" "$library/SMS" "$library/Notes" "$out/"
