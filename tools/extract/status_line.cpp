#include "status_line.h"

#include "report.h"

#include "platform/categories_p.h"

#include <QtCore/QStringList>

namespace statusline {

QString bytes(qint64 count)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (count < 1024)
        return QStringLiteral("%1 B").arg(count);
    double value = double(count) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString clock(qint64 ms)
{
    const qint64 seconds = qMax<qint64>(0, ms) / 1000;
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

namespace {

QString categories(const ExtractionProgress &progress)
{
    QStringList states;
    for (const userdb::Category &category : userdb::Categories::All) {
        QString state;
        if (progress.completeCategories.contains(category.folderName()))
            state = QStringLiteral("done");
        else if (category.waitsForListedAttachments && progress.attachments.listed > 0)
            state = QStringLiteral("%1/%2")
                        .arg(progress.attachments.received)
                        .arg(progress.attachments.listed);
        else
            state = QStringLiteral("...");
        states.append(category.folderName() + QLatin1Char(' ') + state);
    }
    return states.join(QLatin1String(", "));
}

} // namespace

QString compose(const ExtractionProgress &progress, qint64 elapsedMs, int width)
{
    const QString head = QStringLiteral("[%1] %2 files, %3")
                             .arg(clock(elapsedMs))
                             .arg(progress.files)
                             .arg(bytes(progress.bytes));
    QString rate;
    if (elapsedMs >= 1000 && progress.bytes > 0)
        rate = QStringLiteral(", %1/s").arg(bytes(progress.bytes * 1000 / elapsedMs));
    QString percent;
    QString eta;
    if (progress.devicePercent >= 0) {
        percent = QStringLiteral(", %1%").arg(progress.devicePercent);
        if (progress.devicePercent > 0 && progress.devicePercent < 100 && elapsedMs >= 1000)
            eta = QStringLiteral(", %1 left")
                      .arg(clock(elapsedMs * (100 - progress.devicePercent)
                                 / progress.devicePercent));
    }
    const QString states = QStringLiteral(" | ") + categories(progress);
    const QString file = Report::printable(progress.currentFile);

    // Pieces are dropped from the least useful on until the line fits: the
    // estimate, then the rate.
    for (int dropped = 0; dropped < 3; ++dropped) {
        QString line = head;
        if (dropped < 2)
            line += rate;
        line += percent;
        if (dropped < 1)
            line += eta;
        line += states;
        if (width <= 0)
            return file.isEmpty() ? line : line + QStringLiteral(" | ") + file;
        if (line.size() > width)
            continue;
        const int room = width - line.size() - 3;
        if (file.isEmpty() || room < 8)
            return line;
        QString shown = file;
        if (shown.size() > room)
            shown = QStringLiteral("...") + shown.right(room - 3);
        return line + QStringLiteral(" | ") + shown;
    }
    QString line = head + percent + states;
    return line.left(width);
}

} // namespace statusline
