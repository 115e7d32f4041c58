/*
 * Checks the property list helpers in userdb, which sit on libplist: reading typed values, writing
 * lists, and refusing input that is malformed, too deep or too large once expanded. Much of the
 * input is built as raw binary lists, where containers name their members by object index and
 * object 0 is the root. Nodes then go to readers that answer with an optional, empty when the node
 * has the wrong kind. Deep and self-referring lists are parsed on a small stack, so recursion
 * without a bound would end in a crash.
 */
#include "binary_plist.h"
#include "log_capture.h"
#include "nested_plist.h"
#include "platform/plist/plist_p.h"

#include <QtTest/QtTest>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A list whose offset table names one long string 250 times.
QByteArray sharedStringList()
{
    QByteArray data("bplist00");
    // 0x5f starts an ASCII string whose length follows as an integer object: 0x10 announces one
    // byte, and 0xc8 is 200.
    data.append("\x5f\x10\xc8", 3);
    data.append(QByteArray(200, 'x'));
    const int table = data.size();
    // Each entry is 8, the first byte after the magic, so 250 objects resolve to one string. Read
    // out in full they would hold 250 * 200 = 50,000 characters, from a file of 493 bytes.
    data.append(QByteArray(250, char(8)));
    // Trailer numbers are big-endian. Bytes 6 and 7 set one-byte offsets and references, byte 15
    // is the low end of the object count, and the root index in bytes 16 to 23 stays 0. Bytes 30
    // and 31 hold the table position, 8 + 3 + 200 = 211, as 0x00 and 0xd3.
    QByteArray trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = char(250);
    trailer[30] = char(table >> 8);
    trailer[31] = char(table & 0xff);
    return data + trailer;
}

} // namespace

class tst_Plist : public QObject
{
    Q_OBJECT

private slots:
    void stringRead_data();
    void stringRead();
    void realRead_data();
    void realRead();
    void uintIsBounded();
    void dictEntries();
    void notAPropertyList_data();
    void notAPropertyList();
    void roundTrip();
    void nesting_data();
    void nesting();
    void selfReference_data();
    void selfReference();
    void sharedObjects_data();
    void sharedObjects();
};

void tst_Plist::stringRead_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");

    // The length 8 must be given, because the text starts with a zero byte and would otherwise end
    // there.
    QTest::newRow("utf-16") << bplist::document({bplist::utf16(QByteArray("\0C\0a\0f\0\xe9", 8))})
                            << true << QString::fromUtf8("Caf\xc3\xa9");
    // 0x50 is a string of length 0. It must read as a value that is present and empty, unlike the
    // integer row, which has no value.
    QTest::newRow("empty") << bplist::document({QByteArray("\x50")}) << true << QString("");
    QTest::newRow("integer is no string")
        << bplist::document({QByteArray("\x10\x05", 2)}) << false << QString();
}

void tst_Plist::stringRead()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QFETCH(QString, text);

    const userdb::PlistPtr node = userdb::parsePlist(data);
    // A value of the wrong kind is no parse error: each row's list must parse, and only the read
    // may come back empty.
    QVERIFY(node);
    const auto value = userdb::stringValue(node.get());
    QCOMPARE(value.has_value(), valid);
    if (valid)
        QCOMPARE(*value, text);
}

void tst_Plist::realRead_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("expected");

    QTest::newRow("finite") << bplist::document({bplist::real(42.5)}) << true << 42.5;
    QTest::newRow("integer") << bplist::document({QByteArray("\x10\x07", 2)}) << true << 7.0;
    // NaN and infinity are well-formed doubles in the file, so the list parses and realValue has
    // to turn them down itself.
    QTest::newRow("nan") << bplist::document({bplist::real(std::nan(""))}) << false << 0.0;
    QTest::newRow("infinity") << bplist::document(
        {bplist::real(std::numeric_limits<double>::infinity())})
                              << false << 0.0;
    QTest::newRow("string") << bplist::document({QByteArray("\x51x", 2)}) << false << 0.0;
}

void tst_Plist::realRead()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QFETCH(double, expected);

    const userdb::PlistPtr node = userdb::parsePlist(data);
    QVERIFY(node);
    const auto value = userdb::realValue(node.get());
    QCOMPARE(value.has_value(), valid);
    if (valid)
        QCOMPARE(*value, expected);
}

// The full unsigned range is readable through uintValue, while boundedUint yields a signed number
// and so must refuse 2^64 - 1 instead of wrapping it to -1. The bound is inclusive: 100 passes a
// limit of 100 and fails a limit of 99.
void tst_Plist::uintIsBounded()
{
    const userdb::PlistPtr huge(plist_new_uint(std::numeric_limits<uint64_t>::max()));
    QCOMPARE(userdb::uintValue(huge.get()), std::optional<uint64_t>(~uint64_t(0)));
    QVERIFY(!userdb::boundedUint(huge.get(), std::numeric_limits<qint64>::max()));
    const userdb::PlistPtr small(plist_new_uint(100));
    QCOMPARE(userdb::boundedUint(small.get(), 100), std::optional<qint64>(100));
    QVERIFY(!userdb::boundedUint(small.get(), 99));
}

// The dictionary byte 0xd2 means two pairs: key references 1 and 2 come first, then value
// references 3 and 4. One key is UTF-16 and the other ASCII, yet both must come back as the same
// kind of byte string. The "\x51" literal stands apart from "c" because c is a hex digit and would
// be drawn into the escape.
void tst_Plist::dictEntries()
{
    // { "b": 1, "c": 2 }
    const QByteArray data = bplist::document(
        {QByteArray("\xd2\x01\x02\x03\x04", 5), bplist::utf16(QByteArray("\0b", 2)),
         QByteArray("\x51"
                    "c"),
         QByteArray("\x10\x01", 2), QByteArray("\x10\x02", 2)});
    const userdb::PlistPtr dict = userdb::parsePlist(data);
    QVERIFY(dict);
    const auto entries = userdb::dictEntries(dict.get());
    QCOMPARE(int(entries.size()), 2);
    QCOMPARE(entries[0].first, QByteArray("b"));
    QCOMPARE(entries[1].first, QByteArray("c"));
    QCOMPARE(userdb::uintValue(entries[1].second), std::optional<uint64_t>(2));
    // The second argument caps the number of entries, so 1 gives one of the two pairs.
    QCOMPARE(int(userdb::dictEntries(dict.get(), 1).size()), 1);
    QVERIFY(userdb::dictEntries(entries[1].second).empty());
}

void tst_Plist::notAPropertyList_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("hello, world");
    // The whole list has 8 + 2 + 1 + 32 = 43 bytes; the first 12 keep the object and its offset
    // but only one byte of the trailer.
    QTest::newRow("truncated binary") << bplist::document({QByteArray("\x51x", 2)}).left(12);
    // libplist would assert on reading these strings.
    QTest::newRow("utf-16 string with U+0000")
        << bplist::document({bplist::utf16(QByteArray("\0a\0\0\0b", 6))});
    QTest::newRow("utf-16 key with U+0000") << bplist::document(
        {QByteArray("\xd1\x01\x02", 3), bplist::utf16(QByteArray("\0a\0\0\0b", 6)),
         QByteArray("\x10\x01", 2)});
    QTest::newRow("xml string with an escaped NUL")
        << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>a&#0;b</string>"
                      "</plist>");
    QTest::newRow("ascii string with NUL") << bplist::document({QByteArray("\x53"
                                                                           "a\0b",
                                                                           4)});
    QTest::newRow("one string at every offset") << sharedStringList();
    // Index 42 is the last byte of the trailer, the low byte of the offset table's position.
    // Changing it from 10 to 0x7f puts the table at 127, beyond the 43 bytes there are.
    QTest::newRow("offset table past the end")
        << bplist::document({QByteArray("\x51x", 2)}).replace(8 + 2 + 1 + 31, 1, "\x7f");
}

void tst_Plist::notAPropertyList()
{
    QFETCH(QByteArray, data);
    QVERIFY(!userdb::parsePlist(data));
}

void tst_Plist::roundTrip()
{
    const userdb::PlistPtr dict(plist_new_dict());
    userdb::setString(dict.get(), "Name", QString::fromUtf8("Caf\xc3\xa9"));
    userdb::setInteger(dict.get(), "Size", 12);
    userdb::setBool(dict.get(), "Done", true);
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    userdb::setDate(dict.get(), "When", when);
    // Setters on anything but a dictionary change nothing.
    userdb::setString(userdb::dictItem(dict.get(), "Size"), "x", QString("y"));

    // Both encodings must give the same values back. The date has whole seconds, so neither format
    // can lose a fraction of it.
    for (const QByteArray &bytes : {userdb::toBinary(dict.get()), userdb::toXml(dict.get())}) {
        const userdb::PlistPtr back = userdb::parsePlist(bytes);
        QVERIFY(back);
        QCOMPARE(userdb::dictString(back.get(), "Name"), std::optional<QString>("Caf\xc3\xa9"));
        QCOMPARE(userdb::uintValue(userdb::dictItem(back.get(), "Size")),
                 std::optional<uint64_t>(12));
        QCOMPARE(userdb::boolValue(userdb::dictItem(back.get(), "Done")),
                 std::optional<bool>(true));
        QCOMPARE(userdb::dateValue(userdb::dictItem(back.get(), "When")),
                 std::optional<QDateTime>(when));
        // Size is still a number, so reading it as a string gives nothing, and the setter call on
        // it above left it at 12.
        QVERIFY(!userdb::dictString(back.get(), "Size"));
    }
    QVERIFY(userdb::toBinary(nullptr).isEmpty());
}

// The moc output has to follow the class it describes. The slots defined further down need no
// place before it, since the class already declares them.
QTEST_GUILESS_MAIN(tst_Plist)
#include "tst_plist.moc"

void tst_Plist::nesting_data()
{
    using nestedplist::Container;
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("accepted");
    constexpr int Max = userdb::MaxPlistNesting;
    const struct
    {
        const char *name;
        Container kind;
    } kinds[] = {{"arrays", Container::Array}, {"dicts", Container::Dict}};
    // The limit is inclusive: Max levels pass and Max + 1 are refused, in both encodings and for
    // both kinds of container.
    for (const auto &k : kinds) {
        const QByteArray name(k.name);
        QTest::newRow(name + ", binary, at the limit") << nestedplist::binary(Max, k.kind) << true;
        QTest::newRow(name + ", binary, one past") << nestedplist::binary(Max + 1, k.kind) << false;
        QTest::newRow(name + ", binary, 100000 levels")
            << nestedplist::binary(100000, k.kind) << false;
        QTest::newRow(name + ", xml, at the limit") << nestedplist::xml(Max, k.kind) << true;
        QTest::newRow(name + ", xml, one past") << nestedplist::xml(Max + 1, k.kind) << false;
        QTest::newRow(name + ", xml, 100000 levels") << nestedplist::xml(100000, k.kind) << false;
        // The list already has Max real levels, so counting even one opening tag from the extra
        // markup would refuse it.
        QTest::newRow(name + ", xml, markup in a prolog, comment and CDATA opens nothing")
            << nestedplist::xml(Max, k.kind, true) << true;
    }
    // The same trick with an array tag inside an attribute value. replace() does nothing if the
    // text is absent, so this row depends on xml() writing exactly this plist tag.
    QByteArray quoted = nestedplist::xml(Max, Container::Array);
    quoted.replace("<plist version=\"1.0\">", "<plist version=\"<array>\">");
    QTest::newRow("xml, markup in an attribute opens nothing") << quoted << true;
}

// Each list is read on a thread of 1 MiB stack, where a recursion per level
// of 100,000 levels would crash the test.
void tst_Plist::nesting()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, accepted);
    LogCapture log;
    bool parsed = false;
    QByteArray written;
    // The root is released inside the lambda, so freeing the nodes has to fit the small stack as
    // well as parsing and writing them.
    nestedplist::onSmallStack([&] {
        const userdb::PlistPtr root = userdb::parsePlist(data);
        parsed = bool(root);
        if (root)
            written = userdb::toBinary(root.get());
    });
    QCOMPARE(parsed, accepted);
    bool refusalLogged = false;
    for (const LogCapture::Line &line : log.lines())
        refusalLogged = refusalLogged
            || (line.tag == "PLIST" && line.text.contains(QLatin1String("nest deeper")));
    // A refusal must be logged and an accepted list must not be, so this also tells a refusal for
    // depth from one for another cause.
    QCOMPARE(refusalLogged, !accepted);
    if (accepted) {
        // What was accepted is written and read back whole.
        bool again = false;
        nestedplist::onSmallStack([&] { again = bool(userdb::parsePlist(written)); });
        QVERIFY(again);
    }
}

void tst_Plist::selfReference_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("array holding itself") << bplist::document({bplist::array({0})});
    QTest::newRow("two arrays holding each other")
        << bplist::document({bplist::array({1}), bplist::array({0})});
    // The pair is key reference 1, value reference 0, so the value leads back to the root; the
    // next row does the same through the key.
    QTest::newRow("dict value holding its dict")
        << bplist::document({bplist::dict({{1, 0}}), bplist::ascii("k")});
    QTest::newRow("dict key holding its dict")
        << bplist::document({bplist::dict({{0, 1}}), bplist::ascii("v")});
}

void tst_Plist::selfReference()
{
    QFETCH(QByteArray, data);
    // Starts as true, so the test can pass only if the lambda ran and parsePlist refused.
    bool parsed = true;
    nestedplist::onSmallStack([&] { parsed = bool(userdb::parsePlist(data)); });
    QVERIFY(!parsed);
}

// libplist builds a node per reference: an array naming the one below it
// twice at every level stands for 2^40 nodes in 40 objects, and is refused
// before it is built. Strings named many times cost one node per reference,
// as a writer that keeps each string once makes them.
void tst_Plist::sharedObjects_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("accepted");
    QList<QByteArray> doubling;
    // Array i names object i + 1 twice, and object 40 is the string, so each level doubles the
    // nodes below it.
    for (int i = 0; i < 40; ++i)
        doubling.append(bplist::array({i + 1, i + 1}));
    doubling.append(bplist::ascii("x"));
    QTest::newRow("containers shared at every level") << bplist::document(doubling) << false;
    // One root and 200 string nodes make 201, which is in proportion to the file.
    QTest::newRow("one string named 200 times")
        << bplist::document({bplist::array(QVector<int>(200, 1).toList()), bplist::ascii("x")})
        << true;
    // Sharing a container is not refused as such: this expands to a root, two arrays and two
    // strings, five nodes in all.
    QTest::newRow("one array named twice")
        << bplist::document({bplist::array({1, 1}), bplist::array({2}), bplist::ascii("x")})
        << true;
}

void tst_Plist::sharedObjects()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, accepted);
    QCOMPARE(bool(userdb::parsePlist(data)), accepted);
}
