/*
 * Passes one option pair that sets the charset of archive headers.
 */
#include "unpacker_charset.h"

QStringList unpackerCharsetArguments()
{
    return {QStringLiteral("--options"), QStringLiteral("hdrcharset=UTF-8")};
}
