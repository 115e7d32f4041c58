/*
 * Adds no unpacker arguments, since names need no conversion here.
 */
#include "unpacker_charset.h"

QStringList unpackerCharsetArguments()
{
    return QStringList();
}
