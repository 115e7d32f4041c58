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
    // The first division has already reached KiB, so unit 0 is KiB: 1536 gives "1.5 KiB". The
    // limit of 3 keeps the index inside units.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString clock(qint64 ms)
{
    // Negative times count as zero and parts of a second are cut off: 3725999 ms becomes 3725 s,
    // shown as "1:02:05".
    const qint64 seconds = qMax<qint64>(0, ms) / 1000;
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

namespace {

// A name's capitals, as a narrow line shows it: "AB" for AddressBook.
QString initials(const QString &name)
{
    QString letters;
    for (const QChar c : name) {
        if (c.isUpper())
            letters += c;
    }
    return letters.isEmpty() ? name : letters;
}

// Each category's state, in full ("AddressBook done, SMS 3/20, Notes ...")
// or, for a narrow terminal, short ("AB done, SMS 3/20, N ...").
QString categories(const ExtractionProgress &progress, bool brief)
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
        states.append((brief ? initials(category.folderName()) : QString(category.folderName()))
                      + QLatin1Char(' ') + state);
    }
    return states.join(QLatin1String(", "));
}

} // namespace

QString compose(const ExtractionProgress &progress, qint64 elapsedMs, int width)
{
    // What someone glancing at the line wants first: how far, how fast, how
    // long still. Those stay at every width; the categories, the counts and
    // the file follow in the room that is left.
    QStringList lead;
    // A device quiet this long is most often locked, waiting for its passcode.
    const qint64 stallShownMs = 120 * 1000;
    const bool stalled = progress.msSinceDeviceSent >= stallShownMs;
    if (progress.phase == ExtractionProgress::Phase::CheckingPassword)
        lead << QStringLiteral("checking the password");
    if (stalled)
        lead << QStringLiteral("nothing from the device for %1 %2 is it locked?")
                    .arg(clock(progress.msSinceDeviceSent))
                    .arg(QChar(0x2014));
    if (progress.devicePercent >= 0)
        lead << QStringLiteral("%1%").arg(progress.devicePercent);
    if (elapsedMs >= 1000 && progress.bytes > 0)
        lead << QStringLiteral("%1/s").arg(bytes(progress.bytes * 1000 / elapsedMs));
    if (!stalled && progress.devicePercent > 0 && progress.devicePercent < 100 && elapsedMs >= 1000)
        lead << QStringLiteral("%1 left").arg(
            clock(elapsedMs * (100 - progress.devicePercent) / progress.devicePercent));
    QString line = QStringLiteral("[%1]").arg(clock(elapsedMs));
    if (!lead.isEmpty())
        line += QLatin1Char(' ') + lead.join(QStringLiteral(", "));

    const QString counts =
        QStringLiteral("%1 files, %2").arg(progress.files).arg(bytes(progress.bytes));
    const QString file = Report::printable(progress.currentFile);
    if (width <= 0) {
        line +=
            QStringLiteral(" | ") + categories(progress, false) + QStringLiteral(" | ") + counts;
        return file.isEmpty() ? line : line + QStringLiteral(" | ") + file;
    }
    if (line.size() > width)
        return line.left(width);

    const auto fits = [&](const QString &piece) { return line.size() + 3 + piece.size() <= width; };
    for (const bool brief : {false, true}) {
        const QString states = categories(progress, brief);
        if (fits(states)) {
            line += QStringLiteral(" | ") + states;
            break;
        }
    }
    if (fits(counts))
        line += QStringLiteral(" | ") + counts;
    const int room = width - line.size() - 3;
    if (file.isEmpty() || room < 8)
        return line;
    QString shown = file;
    if (shown.size() > room)
        shown = QStringLiteral("...") + shown.right(room - 3);
    return line + QStringLiteral(" | ") + shown;
}

} // namespace statusline
