// The decoders of device blobs (the attributed body's typedstream, the
// gzip-compressed note document) on well-formed, cut and corrupted input:
// they answer the text or nothing, never crash, never read out of bounds.

#include "note_fixture.h"
#include "sql_fixture.h"

#include "readers/note_body_p.h"
#include "readers/typedstream_p.h"

#include <QtTest/QtTest>

using namespace userdb;

// Feeds the attributed body and note decoders blobs built by the fixtures, some then damaged by
// hand, and expects the exact text or a null string. Each table test pairs a _data slot, which
// fills the blob and text columns, with the slot of the same name, which Qt Test runs once per
// row. The cut-and-flip test ignores the decoded text and checks the range that protobufField
// returns. The last test pins the size limit of inflateGzip.
class tst_DeviceDecoders : public QObject
{
    Q_OBJECT

private slots:
    void attributedBody_data();
    void attributedBody();
    void noteBody_data();
    void noteBody();
    void everyCutAndFlippedByte();
    void inflateLimit();
};

void tst_DeviceDecoders::attributedBody_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QString>("text");
    // The last two characters make the UTF-8 size, 300 + 1 + 2 + 4 = 307 bytes, differ from the
    // 304 UTF-16 units of the QString, so mixing up the two counts would show.
    const QString longText = QString(300, QLatin1Char('x')) + QStringLiteral(" \u00e9\U0001F600");
    QTest::newRow("short") << sqlfixture::attributedBody(QStringLiteral("Hi <script>"))
                           << QStringLiteral("Hi <script>");
    QTest::newRow("two-byte length") << sqlfixture::attributedBody(longText) << longText;
    QTest::newRow("four-byte length")
        << sqlfixture::attributedBody(QString(40000, QLatin1Char('y')))
        << QString(40000, QLatin1Char('y'));
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("not a typedstream") << QByteArray("bplist00\xd1\x01\x02", 11) << QString();
    QByteArray huge = sqlfixture::attributedBody(QStringLiteral("abc"));
    // The length of "abc" is one byte right behind the two marker bytes; it becomes 0x82 and a
    // little-endian 0x7fffffff, which claims 2147483647 bytes.
    huge.replace(huge.indexOf("\x01+") + 2, 1, QByteArray("\x82\xff\xff\xff\x7f", 5));
    QTest::newRow("length past the end") << huge << QString();
    QByteArray negative = sqlfixture::attributedBody(QStringLiteral("abc"));
    // 0x8000 as a signed 16-bit number is -32768. The explicit size 3 keeps the zero byte from
    // ending the literal early.
    negative.replace(negative.indexOf("\x01+") + 2, 1, QByteArray("\x81\x00\x80", 3));
    QTest::newRow("negative length") << negative << QString();
    QByteArray noString = sqlfixture::attributedBody(QStringLiteral("abc"));
    noString.replace("NSString", "NSNumber");
    QTest::newRow("no string class") << noString << QString();
}

void tst_DeviceDecoders::attributedBody()
{
    QFETCH(QByteArray, blob);
    QFETCH(QString, text);
    const QString decoded = attributedBodyText(blob);
    QCOMPARE(decoded, text);
    // QCOMPARE takes a null and an empty QString as equal, so the null that stands for "no text"
    // needs its own check.
    QCOMPARE(decoded.isNull(), text.isNull());
}

void tst_DeviceDecoders::noteBody_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QString>("text");
    const QString text = QStringLiteral("Title\nBody \u4e2d\u6587 & <b>");
    const QByteArray proto = notefixture::noteProto(text);
    QTest::newRow("gzip") << notefixture::noteBody(text) << text;
    QTest::newRow("zlib") << notefixture::zlib(proto) << text;
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("encrypted, not gzip") << QByteArray(64, '\x9c') << QString();
    QTest::newRow("cut gzip") << notefixture::noteBody(text).left(12) << QString();
    QTest::newRow("not a document") << notefixture::zlib("hello, world") << QString();
    // Field 2 with a payload of two bytes, which hold only field 2 as the varint 1 and so no
    // embedded note.
    QTest::newRow("document without a note")
        << notefixture::zlib(QByteArray("\x12\x02\x10\x01", 4)) << QString();
    QTest::newRow("length past the end")
        << notefixture::zlib(QByteArray("\x12\xff\xff\xff\x0f", 5) + proto) << QString();
    QTest::newRow("varint that never ends")
        << notefixture::zlib(QByteArray("\x08") + QByteArray(20, '\xff')) << QString();
    // 0x0b opens and 0x0c closes a group of field 1; the blob is refused although a valid document
    // follows.
    QTest::newRow("group wire type")
        << notefixture::zlib(QByteArray("\x0b\x0c") + proto) << QString();
    // 0x09 announces an 8-byte and 0x0d a 4-byte value of field 1; a wrong skip would lose the
    // start of the real document.
    QTest::newRow("fixed fields skipped")
        << notefixture::zlib(QByteArray("\x09", 1) + QByteArray(8, '\x01') + QByteArray("\x0d", 1)
                             + QByteArray(4, '\x02') + proto)
        << text;
}

void tst_DeviceDecoders::noteBody()
{
    QFETCH(QByteArray, blob);
    QFETCH(QString, text);
    const QString decoded = noteBodyText(blob);
    QCOMPARE(decoded, text);
    QCOMPARE(decoded.isNull(), text.isNull());
}

void tst_DeviceDecoders::everyCutAndFlippedByte()
{
    // Under the sanitizers this shows that no input makes either decoder
    // read outside its buffer.
    const QByteArray body = sqlfixture::attributedBody(QStringLiteral("A message text"));
    const QByteArray note = notefixture::noteBody(QStringLiteral("A note\nwith two lines"));
    const QByteArray proto = notefixture::noteProto(QStringLiteral("A note"));
    for (const QByteArray &blob : {body, note, proto}) {
        for (int cut = 0; cut < blob.size(); ++cut) {
            attributedBodyText(blob.left(cut));
            noteBodyText(blob.left(cut));
            const char *value = nullptr;
            qsizetype size = 0;
            // Only the length is cut here, the buffer stays whole, so the range check below is
            // what reveals a value reaching past the cut.
            protobufField(blob.constData(), cut, 2, &value, &size);
            QVERIFY(!value
                    || (value >= blob.constData() && value + size <= blob.constData() + cut));
        }
        for (int at = 0; at < blob.size(); ++at) {
            // The masks change the lowest bit, the top bit (the varint continuation flag) and all
            // bits: 0x12 becomes 0x13, 0x92 and 0xed.
            for (const char mask : {'\x01', '\x80', '\xff'}) {
                QByteArray flipped = blob;
                flipped[at] = char(flipped.at(at) ^ mask);
                attributedBodyText(flipped);
                noteBodyText(flipped);
            }
        }
    }
}

void tst_DeviceDecoders::inflateLimit()
{
    const QByteArray zeros(100000, '\0');
    const QByteArray packed = notefixture::zlib(zeros);
    // The limit is inclusive: 100000 bytes pass at 100000, and at 99999 the result is null, not a
    // shortened array.
    QCOMPARE(inflateGzip(packed, zeros.size()), zeros);
    QVERIFY2(inflateGzip(packed, zeros.size() - 1).isNull(), "a stream past the limit is refused");
}

QTEST_GUILESS_MAIN(tst_DeviceDecoders)
#include "tst_device_decoders.moc"
