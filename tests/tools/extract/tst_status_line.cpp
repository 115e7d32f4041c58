// The host program's progress line at the widths terminals have.

#include "tools/extract/status_line.h"

#include <QtTest/QtTest>

class tst_StatusLine : public QObject
{
    Q_OBJECT

private slots:
    void leadsWithFigureRateAndTimeLeft_data();
    void leadsWithFigureRateAndTimeLeft();
    void withoutTheDevicesFigure();
    void tellsWhatTheWaitIsFor_data();
    void tellsWhatTheWaitIsFor();
};

namespace {

ExtractionProgress midway()
{
    ExtractionProgress progress;
    progress.running = true;
    progress.files = 81234;
    progress.bytes = qint64(3) * 1024 * 1024 * 1024;
    progress.devicePercent = 40;
    progress.currentFile =
        QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_0042-a-long-name-from-the-camera.HEIC");
    progress.completeCategories = QStringList {QStringLiteral("AddressBook")};
    progress.attachments.listed = 120;
    progress.attachments.received = 37;
    return progress;
}

} // namespace

void tst_StatusLine::leadsWithFigureRateAndTimeLeft_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    const QString lead = QStringLiteral("[10:00] 40%, 5.1 MiB/s, 15:00 left");
    QTest::newRow("60 columns") << 60 << QStringList {lead}
                                << QStringList {QStringLiteral("AddressBook"),
                                                QStringLiteral("IMG_0042")};
    QTest::newRow("70 columns") << 70
                                << QStringList {lead, QStringLiteral("AB done, SMS 37/120, N ...")}
                                << QStringList {QStringLiteral("AddressBook")};
    QTest::newRow("80 columns")
        << 80 << QStringList {lead, QStringLiteral("AddressBook done, SMS 37/120, Notes ...")}
        << QStringList {};
    QTest::newRow("120 columns")
        << 120
        << QStringList {lead,
                        QStringLiteral(
                            "AddressBook done, SMS 37/120, Notes ... | 81234 files, 3.0 GiB"),
                        QStringLiteral("camera.HEIC")}
        << QStringList {};
    QTest::newRow("unlimited") << 0
                               << QStringList {lead, QStringLiteral("AddressBook done"),
                                               QStringLiteral(
                                                   "/var/mobile/Media/DCIM/100APPLE/IMG_0042")}
                               << QStringList {};
    QTest::newRow("narrower than the lead")
        << 20 << QStringList {QStringLiteral("[10:00] 40%, 5.1 MiB")} << QStringList {};
}

void tst_StatusLine::leadsWithFigureRateAndTimeLeft()
{
    QFETCH(int, width);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const QString line = statusline::compose(midway(), 10 * 60 * 1000, width);
    if (width > 0)
        QVERIFY2(line.size() <= width, qPrintable(line));
    QVERIFY2(line.startsWith(present.first()), qPrintable(line));
    for (const QString &piece : present)
        QVERIFY2(line.contains(piece), qPrintable(piece + QStringLiteral(" in ") + line));
    for (const QString &piece : absent)
        QVERIFY2(!line.contains(piece), qPrintable(piece + QStringLiteral(" in ") + line));
}

void tst_StatusLine::withoutTheDevicesFigure()
{
    ExtractionProgress progress = midway();
    progress.devicePercent = -1;
    const QString line = statusline::compose(progress, 10 * 60 * 1000, 80);
    QVERIFY2(line.startsWith(QStringLiteral("[10:00] 5.1 MiB/s | AddressBook done")),
             qPrintable(line));
    QVERIFY2(!line.contains(QStringLiteral("left")), qPrintable(line));

    // Before a second has passed there is no rate to tell.
    const QString early = statusline::compose(progress, 500, 80);
    QVERIFY2(early.startsWith(QStringLiteral("[0:00] | AddressBook done")), qPrintable(early));
}

void tst_StatusLine::tellsWhatTheWaitIsFor_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<qint64>("quietMs");
    QTest::addColumn<QString>("lead");
    QTest::addColumn<bool>("timeLeft");
    const int backup = int(ExtractionProgress::Phase::Backup);
    QTest::newRow("a device that sends")
        << backup << qint64(3000) << QStringLiteral("[10:00] 40%, 5.1 MiB/s, 15:00 left") << true;
    QTest::newRow("quiet, not yet for long")
        << backup << qint64(119 * 1000) << QStringLiteral("[10:00] 40%") << true;
    QTest::newRow("quiet for two minutes")
        << backup << qint64(120 * 1000)
        << QStringLiteral("[10:00] nothing from the device for 2:00 \u2014 is it locked?, 40%")
        << false;
    QTest::newRow("the password's key derivation")
        << int(ExtractionProgress::Phase::CheckingPassword) << qint64(-1)
        << QStringLiteral("[10:00] checking the password, 40%") << true;
}

void tst_StatusLine::tellsWhatTheWaitIsFor()
{
    QFETCH(int, phase);
    QFETCH(qint64, quietMs);
    QFETCH(QString, lead);
    QFETCH(bool, timeLeft);
    ExtractionProgress progress = midway();
    progress.phase = ExtractionProgress::Phase(phase);
    progress.msSinceDeviceSent = quietMs;
    for (const int width : {80, 0}) {
        const QString line = statusline::compose(progress, 10 * 60 * 1000, width);
        QVERIFY2(line.startsWith(lead), qPrintable(line));
        QCOMPARE(line.contains(QStringLiteral(" left")), timeLeft);
    }
}

QTEST_GUILESS_MAIN(tst_StatusLine)
#include "tst_status_line.moc"
