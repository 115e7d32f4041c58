// The upload stream's grammar, fed in pieces of 1, 2, 7 bytes and whole:
// the files and their outcomes must not depend on how the bytes arrived.

#include "fake_backup_agent.h"

#include "platform/usb/upload_parser_p.h"

#include <QtTest/QtTest>

using namespace userdb::usb;

namespace {

// Writes down each file as "device|host|content|outcome".
class RecordingSink : public UploadSink
{
public:
    void fileBegin(const QByteArray &deviceName, const QByteArray &hostName) override
    {
        m_current = QString::fromUtf8(deviceName + '|' + hostName + '|');
        m_data.clear();
    }
    // Called as often as the parser likes for one file. Joining the pieces is what makes the
    // record the same for every way of cutting the stream.
    void fileData(const char *data, size_t length) override { m_data.append(data, int(length)); }
    void fileEnd(bool ok, const QByteArray &remoteError) override
    {
        // A file is recorded only here, so one whose stream breaks off without fileEnd leaves no
        // entry. A failure without a message from the device reads "failed:" with nothing after
        // it.
        files << m_current + QString::fromUtf8(m_data) + QLatin1Char('|')
                + (ok ? QStringLiteral("ok")
                      : QStringLiteral("failed:") + QString::fromUtf8(remoteError));
    }
    QStringList files;

private:
    QString m_current;
    QByteArray m_data;
};

QByteArray nameField(const QByteArray &n)
{
    return be32(uint32_t(n.size())) + n;
}

QByteArray head(const char *device, const char *host)
{
    return nameField(device) + nameField(host);
}

QByteArray block(const QByteArray &data)
{
    // The length counts the code byte as well: "hello" is sent as length 6, the byte 0x0c and five
    // bytes of data. An empty block therefore has length 1 and cannot be taken for the terminator,
    // whose length is 0.
    return be32(uint32_t(data.size() + 1)) + char(0x0c) + data;
}

const QByteArray Success = be32(1) + char(0x00);
const QByteArray Term = be32(0);

QString stateOf(const UploadParser &p)
{
    // Failure is asked about first, then the end, so insideFile only decides for a parser that is
    // still waiting for input. The error goes in as its number, which the table builds in the same
    // way.
    if (p.failed())
        return QStringLiteral("failed:%1").arg(int(p.error()));
    if (p.done())
        return QStringLiteral("done");
    return p.insideFile() ? QStringLiteral("inside file") : QStringLiteral("between files");
}

} // namespace

class tst_UsbUploadParser : public QObject
{
    Q_OBJECT

private slots:
    void grammar_data();
    void grammar();
    void readerThatAsksOnlyForWhatIsWantedNeverReadsAhead();
};

void tst_UsbUploadParser::grammar_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("endedInsideFile");

    // 0 stands for the whole stream in one piece. Single bytes cut through every length field and
    // name.
    const QList<int> pieces = {1, 2, 7, 0};
    struct Case
    {
        const char *name;
        QByteArray stream;
        QStringList files;
        QString state;
        bool endedInsideFile;
    };
    const QString nameTooLong =
        QStringLiteral("failed:%1").arg(int(UploadParser::Error::NameTooLong));
    const QString nul = QStringLiteral("failed:%1").arg(int(UploadParser::Error::NulInName));
    const QString unknown = QStringLiteral("failed:%1").arg(int(UploadParser::Error::UnknownCode));
    const QString empty = QStringLiteral("failed:%1").arg(int(UploadParser::Error::EmptyName));
    // Lengths written by hand include the code byte: the device error is 22 characters, hence 23.
    // A terminator inside a file still closes that file as failed, while a bad name or an unknown
    // code stops the parser without a record. The two streams that break off promise so much that
    // the four bytes of "NEXT" added by the test cannot complete them: 3 + 4 = 7 bytes of the 10
    // announced for the name.
    const QList<Case> cases = {
        {"single block",
         head("/d/a", "U/a") + block("hello") + Success + Term,
         {"/d/a|U/a|hello|ok"},
         "done",
         false},
        {"several blocks and files",
         head("/d/a", "U/a") + block("hel") + block("") + block("lo") + Success
             + head("/d/b", "U/b") + block(QByteArray(5000, 'z').left(3)) + Success + Term,
         {"/d/a|U/a|hello|ok", "/d/b|U/b|zzz|ok"},
         "done",
         false},
        {"empty file", head("/d/e", "U/e") + Success + Term, {"/d/e|U/e||ok"}, "done", false},
        {"device error after data, next file still read",
         head("/d/a", "U/a") + block("part") + be32(23) + char(0x0b) + "Input/output error (5)"
             + head("/d/b", "U/b") + block("x") + Success + Term,
         {"/d/a|U/a|part|failed:Input/output error (5)", "/d/b|U/b|x|ok"},
         "done",
         false},
        {"success code with trailing bytes",
         head("/d/a", "U/a") + block("t") + be32(3) + char(0x00) + "xy" + Term,
         {"/d/a|U/a|t|ok"},
         "done",
         false},
        {"terminator straight away", Term, {}, "done", false},
        {"terminator where a block should be",
         head("/d/a", "U/a") + block("cut") + Term,
         {"/d/a|U/a|cut|failed:"},
         "done",
         true},
        {"name longer than 4096", be32(4097) + QByteArray(4097, 'n'), {}, nameTooLong, false},
        {"empty host name", nameField("/d/a") + be32(0), {}, empty, false},
        {"NUL inside a name",
         nameField("/d/a") + nameField(QByteArray("U/a\0/../x", 9)) + Success + Term,
         {},
         nul,
         false},
        {"unknown code byte",
         head("/d/a", "U/a") + be32(1) + char(0x42) + Success + Term,
         {},
         unknown,
         false},
        {"stream ends inside a block",
         head("/d/a", "U/a") + be32(10) + char(0x0c) + "abc",
         {},
         "inside file",
         false},
        {"stream ends inside a name", be32(10) + "abc", {}, "between files", false},
    };
    for (const Case &c : cases) {
        for (int piece : pieces) {
            const QByteArray row = QByteArray(c.name)
                + (piece ? " / pieces of " + QByteArray::number(piece) : " / whole");
            QTest::newRow(row.constData()) << c.stream << c.files << c.state << c.endedInsideFile;
        }
    }
}

void tst_UsbUploadParser::grammar()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, files);
    QFETCH(QString, state);
    QFETCH(bool, endedInsideFile);
    const QByteArray tag = QTest::currentDataTag();
    // The piece size is read back from the end of the row's name, so "single block / pieces of 7"
    // gives 7. Changing how the names are built in grammar_data means changing this too.
    const int piece =
        tag.endsWith("whole") ? stream.size() : tag.mid(tag.lastIndexOf(' ') + 1).toInt();
    // Bytes past the batch belong to the next message and must stay unread.
    const QByteArray input = stream + "NEXT";

    RecordingSink sink;
    UploadParser parser(&sink);
    int consumed = 0;
    for (int at = 0; at < input.size(); at += piece) {
        const int n = qMin(piece, int(input.size()) - at);
        // feed returns how many bytes it took. Fewer than offered means the parser has finished or
        // failed, and the rest is not its own.
        const int used = int(parser.feed(input.constData() + at, size_t(n)));
        consumed += used;
        if (used < n)
            break;
    }
    QCOMPARE(sink.files, files);
    QCOMPARE(stateOf(parser), state);
    QCOMPARE(parser.endedInsideFile(), endedInsideFile);
    // How far a failed parser has read is left open. After a complete batch it must be exactly the
    // stream, without a byte of "NEXT".
    if (parser.done())
        QCOMPARE(consumed, stream.size());
}

void tst_UsbUploadParser::readerThatAsksOnlyForWhatIsWantedNeverReadsAhead()
{
    const QByteArray stream = head("/d/a", "U/a") + block(QByteArray(70000, 'q')) + Success + Term;
    const QByteArray input = stream + "NEXT";
    RecordingSink sink;
    UploadParser parser(&sink);
    int at = 0;
    // wanted returns 0 once the batch is complete, which ends the loop. A reader on a blocking
    // connection depends on this: asking for one byte too many could wait forever or swallow the
    // next message.
    while (size_t want = parser.wanted()) {
        QVERIFY(at + int(want) <= stream.size());
        // All that was asked for must also be taken, or at would run ahead of the parser.
        QCOMPARE(parser.feed(input.constData() + at, want), want);
        at += int(want);
    }
    QVERIFY(parser.done());
    QCOMPARE(at, stream.size());
    QCOMPARE(sink.files.size(), 1);
}

QTEST_GUILESS_MAIN(tst_UsbUploadParser)
#include "tst_usb_upload_parser.moc"
