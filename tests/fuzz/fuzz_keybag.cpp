// The key bag of an encrypted backup, read from a folder on disk: any bytes
// parse or are refused with a reason, and a refused bag opens nothing. The
// key derivation itself is left out (a bag may ask for millions of rounds);
// what follows a parse is the unwrap of stored keys, which must fail cleanly
// on a bag that is not unlocked.

#include "platform/backup/backup_keybag_p.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    userdb::BackupKeybag bag;
    QString error;
    const bool parsed = bag.parse(bytes, &error);
    if (!parsed && error.isEmpty())
        __builtin_trap();
    // The input's tail doubles as a stored key: class, then a wrapped key.
    QByteArray key;
    if (bag.unwrapClassedKey(bytes.right(44), &key, &error) || !key.isEmpty())
        __builtin_trap();
    return 0;
}
