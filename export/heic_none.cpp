#include "export/heic_p.h"

namespace userdb {

bool Heic::available()
{
    return false;
}

bool Heic::toJpeg(const QString &, const QString &, int, QString *error)
{
    *error = QStringLiteral("this build has no HEIC decoder");
    return false;
}

} // namespace userdb
