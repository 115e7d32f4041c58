/*
 * Copies the files one after another through a single reused buffer; the first failure ends the
 * run and leaves the copies made so far in place.
 */
#include "copy_files.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <vector>

bool copyFiles(const QStringList &sources, const QString &out)
{
    if (!QDir().mkpath(out))
        return false;
    std::vector<char> buffer(1024 * 1024);
    int n = 0;
    for (const QString &source : sources) {
        QFile in(source);
        // Numbered from 0 in list order, so sources with equal names do not collide.
        QFile target(out + QStringLiteral("/%1").arg(n++));
        if (!in.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly))
            return false;
        for (;;) {
            const qint64 r = in.read(buffer.data(), qint64(buffer.size()));
            if (r < 0)
                return false;
            if (r == 0)
                break;
            if (target.write(buffer.data(), r) != r)
                return false;
        }
    }
    return true;
}
