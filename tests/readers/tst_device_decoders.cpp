// The decoders of device blobs (the attributed body's typedstream, the
// gzip-compressed note document) on well-formed, cut and corrupted input:
// they answer the text or nothing, never crash, never read out of bounds.

#include "conversation_fixture.h"
#include "note_fixture.h"
#include "sql_fixture.h"

#include "readers/message_plists_p.h"
#include "readers/note_body_p.h"
#include "readers/typedstream_p.h"

#include <QtTest/QtTest>

using namespace userdb;

class tst_DeviceDecoders : public QObject
{
    Q_OBJECT

private slots:
    void attributedBody_data();
    void attributedBody();
    void noteBody_data();
    void noteBody();
    void everyCutAndFlippedByte();
    void messagePlists_data();
    void messagePlists();
    void everyCutAndFlippedPlistByte();
    void inflateLimit();
};

void tst_DeviceDecoders::attributedBody_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QString>("text");
    // 300 letters and a tail with a two-byte and a four-byte character: 307 bytes in UTF-8 but 304
    // QChars. A length read in the wrong unit would cut the text or run past it.
    const QString longText = QString(300, QLatin1Char('x')) + QStringLiteral(" \u00e9\U0001F600");
    QTest::newRow("short") << sqlfixture::attributedBody(QStringLiteral("Hi <script>"))
                           << QStringLiteral("Hi <script>");
    QTest::newRow("two-byte length") << sqlfixture::attributedBody(longText) << longText;
    // 40000 is more than 32767, the largest signed 16-bit value, so the length needs the four-byte
    // form.
    QTest::newRow("four-byte length")
        << sqlfixture::attributedBody(QString(40000, QLatin1Char('y')))
        << QString(40000, QLatin1Char('y'));
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("not a typedstream") << QByteArray("bplist00\xd1\x01\x02", 11) << QString();
    QByteArray huge = sqlfixture::attributedBody(QStringLiteral("abc"));
    // The length byte follows the two bytes searched for. It gives way to 0x82 and ff ff ff 7f, a
    // four-byte little-endian length of 2147483647, far beyond the bytes that are there.
    huge.replace(huge.indexOf("\x01+") + 2, 1, QByteArray("\x82\xff\xff\xff\x7f", 5));
    QTest::newRow("length past the end") << huge << QString();
    QByteArray negative = sqlfixture::attributedBody(QStringLiteral("abc"));
    // 0x81 announces a two-byte length, and 00 80 is -32768 as a signed value. The array's size is
    // given because of the zero byte.
    negative.replace(negative.indexOf("\x01+") + 2, 1, QByteArray("\x81\x00\x80", 3));
    QTest::newRow("negative length") << negative << QString();
    QByteArray noString = sqlfixture::attributedBody(QStringLiteral("abc"));
    // Both names have eight letters, so the rest of the stream stays well formed and just the
    // class is a different one.
    noString.replace("NSString", "NSNumber");
    QTest::newRow("no string class") << noString << QString();
}

void tst_DeviceDecoders::attributedBody()
{
    QFETCH(QByteArray, blob);
    QFETCH(QString, text);
    const QString decoded = attributedBodyText(blob);
    QCOMPARE(decoded, text);
    // QCOMPARE treats a null and an empty QString as equal, so the difference between no text and
    // an empty text needs its own check.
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
    // 0x12 opens field 2 with two bytes of content, and these hold just a varint field, so there
    // is no note inside.
    QTest::newRow("document without a note")
        << notefixture::zlib(QByteArray("\x12\x02\x10\x01", 4)) << QString();
    // ff ff ff 0f is the varint 33554431. The claimed length runs past the buffer, and the good
    // document behind it must not be taken instead.
    QTest::newRow("length past the end")
        << notefixture::zlib(QByteArray("\x12\xff\xff\xff\x0f", 5) + proto) << QString();
    // 0x08 opens a varint, and twenty bytes with the top bit set do not end it; a 64-bit varint
    // has ten bytes at most.
    QTest::newRow("varint that never ends")
        << notefixture::zlib(QByteArray("\x08") + QByteArray(20, '\xff')) << QString();
    QTest::newRow("group wire type")
        << notefixture::zlib(QByteArray("\x0b\x0c") + proto) << QString();
    // 0x09 is field 1 with eight fixed bytes and 0x0d field 1 with four. Stepping over them by
    // exactly these sizes brings the decoder to the real document.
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
            // The buffer is not shortened here, just its stated size, so the bytes past the cut
            // exist and a sanitizer would not notice a read there. The check of value and size
            // does notice a result that reaches past the cut.
            protobufField(blob.constData(), cut, 2, &value, &size);
            QVERIFY(!value
                    || (value >= blob.constData() && value + size <= blob.constData() + cut));
        }
        for (int at = 0; at < blob.size(); ++at) {
            // The masks turn the lowest bit, the highest one, which in a varint says whether more
            // bytes follow, and the whole byte.
            for (const char mask : {'\x01', '\x80', '\xff'}) {
                QByteArray flipped = blob;
                flipped[at] = char(flipped.at(at) ^ mask);
                attributedBodyText(flipped);
                noteBodyText(flipped);
            }
        }
    }
}

namespace {

// A keyed archive of the given objects, $top naming object 1.
QByteArray archive(const QList<plist_t> &objects)
{
    // The containers take over the nodes put into them, so freeing root frees the given objects
    // too; a caller must not free or reuse them.
    PlistPtr root(plist_new_dict());
    plist_t list = plist_new_array();
    for (plist_t object : objects)
        plist_array_append_item(list, object);
    plist_dict_set_item(root.get(), "$objects", list);
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(1));
    plist_dict_set_item(root.get(), "$top", top);
    return toBinary(root.get());
}

plist_t dictOf(const char *key, plist_t value)
{
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, key, value);
    return dict;
}

} // namespace

void tst_DeviceDecoders::messagePlists_data()
{
    QTest::addColumn<QByteArray>("summary");
    QTest::addColumn<QStringList>("earlierTexts");
    QTest::addColumn<bool>("edited");
    QTest::addColumn<bool>("retracted");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("title");
    const QString url = QStringLiteral("https://example.org/a");
    // Of the two versions the last is the present text, so just the first counts as an earlier
    // one.
    QTest::newRow("an edit history and a preview")
        << convfixture::editSummary({QStringLiteral("one"), QStringLiteral("two")})
        << QStringList {QStringLiteral("one")} << true << false
        << convfixture::linkPayload(url, QStringLiteral("A page")) << url
        << QStringLiteral("A page");
    // Object 1 refers to object 2, whose originalURL is a plain string and not a reference. The
    // blank and the line feed around it are cut off, and with no title stored the title is empty.
    QTest::newRow("an unsend and a preview whose URL is a string")
        << convfixture::unsendSummary() << QStringList() << false << true
        << archive({plist_new_string("$null"), dictOf("richLinkMetadata", plist_new_uid(2)),
                    dictOf("originalURL", plist_new_string(" https://example.org/a\n"))})
        << url << QString();
    // In the payload, object 3 refers for its URL to object 0, which is itself a reference to
    // object 1, a dictionary. No string is reached, so the URL is empty.
    QTest::newRow("references in a ring, out of range, of the wrong type")
        << archive({plist_new_string("$null"), dictOf("ec", plist_new_uint(5))}) << QStringList()
        << false << false
        << archive({plist_new_uid(1), dictOf("richLinkMetadata", plist_new_uid(3)),
                    dictOf("title", plist_new_uid(99)), dictOf("URL", plist_new_uid(0))})
        << QString() << QString();
    // Objects 1 and 2 refer to each other. Following references until something else turns up
    // would not end.
    QTest::newRow("a ring of references to the metadata")
        << QByteArray("bplist00") << QStringList() << false << false
        << archive({plist_new_uid(2), plist_new_uid(2), plist_new_uid(1)}) << QString()
        << QString();
    // The part has an empty list of versions, which does not count as an edit. The title of 100000
    // letters is cut to MaxLinkTextLength.
    QTest::newRow("versions without text, a title of an absurd length")
        << toBinary(PlistPtr(dictOf("ec", dictOf("0", plist_new_array()))).get()) << QStringList()
        << false << false
        << archive({plist_new_string("$null"), dictOf("richLinkMetadata", plist_new_uid(2)),
                    dictOf("title", plist_new_string(QByteArray(100000, 'x').constData()))})
        << QString() << QString(MaxLinkTextLength, QLatin1Char('x'));
    QTest::newRow("nothing") << QByteArray() << QStringList() << false << false << QByteArray()
                             << QString() << QString();
}

void tst_DeviceDecoders::messagePlists()
{
    QFETCH(QByteArray, summary);
    QFETCH(QByteArray, payload);
    const MessageSummary read = readMessageSummary(summary);
    QTEST(read.earlierTexts, "earlierTexts");
    QTEST(read.edited, "edited");
    QTEST(read.retracted, "retracted");
    // The outputs start with a text of their own, so a decoder that leaves them alone on bad input
    // is caught: they must be set or cleared.
    QString url = QStringLiteral("stale");
    QString title = QStringLiteral("stale");
    readLinkPayload(payload, &url, &title);
    QTEST(url, "url");
    QTEST(title, "title");
}

void tst_DeviceDecoders::everyCutAndFlippedPlistByte()
{
    const QByteArray summary = convfixture::editSummary(
        {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")});
    const QByteArray payload =
        convfixture::linkPayload(QStringLiteral("https://example.org/"), QStringLiteral("Title"));
    QString url;
    QString title;
    for (const QByteArray &blob : {summary, payload}) {
        for (int cut = 0; cut < blob.size(); ++cut) {
            readMessageSummary(blob.left(cut));
            readLinkPayload(blob.left(cut), &url, &title);
            QVERIFY(url.size() <= MaxLinkTextLength);
        }
        for (int at = 0; at < blob.size(); ++at) {
            for (const char mask : {'\x01', '\x80', '\xff'}) {
                QByteArray flipped = blob;
                flipped[at] = char(flipped.at(at) ^ mask);
                readMessageSummary(flipped);
                readLinkPayload(flipped, &url, &title);
            }
        }
    }
}

// The limit is inclusive: 100000 zeros inflate with a limit of 100000 and are refused whole, not
// shortened, with 99999.
void tst_DeviceDecoders::inflateLimit()
{
    const QByteArray zeros(100000, '\0');
    const QByteArray packed = notefixture::zlib(zeros);
    QCOMPARE(inflateGzip(packed, zeros.size()), zeros);
    QVERIFY2(inflateGzip(packed, zeros.size() - 1).isNull(), "a stream past the limit is refused");
}

QTEST_GUILESS_MAIN(tst_DeviceDecoders)
#include "tst_device_decoders.moc"
