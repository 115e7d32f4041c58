/*
 * Checks the CFType wrappers that build a request and read the status from a reply. A request is
 * built through CFTypeSetter, encoded, decoded into a second holder and inspected with libplist
 * directly. Replies are built with libplist, decoded by CFTypeHolder and read through
 * CFTypeAccess, which must give an empty string whenever the status is not there as text.
 */
#include "platform/plist/cftype_p.h"

#include <QtTest/QtTest>

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Borrows the value, so the caller still has to free it. The text is copied before libplist's own
// buffer is released.
QByteArray xmlOf(plist_t value)
{
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(value, &xml, &length);
    const QByteArray text(xml, int(length));
    plist_to_xml_free(xml);
    return text;
}

// Takes over the value and frees it, which lets the rows below build a tree inside the call.
QByteArray binaryOf(plist_t value)
{
    const QByteArray data = CFTypeHolder::toBPlist(value);
    plist_free(value);
    return data;
}

// The dictionary takes ownership of the status node, so freeing the dictionary frees both.
plist_t dictWithStatus(plist_t status)
{
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Status", status);
    return dict;
}

} // namespace

class tst_PropertyList : public QObject
{
    Q_OBJECT

private slots:
    void requestEncodesAsBinary();
    void statusIsRead_data();
    void statusIsRead();
    void notAPropertyList_data();
    void notAPropertyList();
};

void tst_PropertyList::requestEncodesAsBinary()
{
    CFTypeHolder request = CFTypeHolder::createDict();
    QVERIFY(
        CFTypeSetter(request.refValue()).createKeyArray("Sources").appendString("UserDatabases"));
    const QByteArray data = CFTypeHolder::toBPlist(request.refValue());
    QVERIFY(data.startsWith("bplist00"));

    CFTypeHolder decoded;
    QVERIFY(decoded.fromPlist(data.constData(), data.size()));
    // The node belongs to the decoded holder and must not be freed here.
    plist_t sources = plist_dict_get_item(decoded.refValue(), "Sources");
    QCOMPARE(plist_dict_get_size(decoded.refValue()), 1u);
    QCOMPARE(plist_get_node_type(sources), PLIST_ARRAY);
    QCOMPARE(plist_array_get_size(sources), 1u);
    CFTypeAccess entry;
    entry.init(plist_array_get_item(sources, 0));
    QCOMPARE(entry.string(), QStringLiteral("UserDatabases"));

    // A setter on the wrong kind of value changes nothing.
    QVERIFY(!CFTypeSetter(request.refValue()).appendString("x"));
    // A null target passes through the whole chain and comes out as false.
    QVERIFY(!CFTypeSetter(nullptr).createKeyArray("Sources").appendString("x"));
}

void tst_PropertyList::statusIsRead_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("status");

    QTest::newRow("binary") << binaryOf(dictWithStatus(plist_new_string("Acknowledged")))
                            << "Acknowledged";
    // Kept in a variable because xmlOf leaves it to be freed here.
    plist_t xml = dictWithStatus(plist_new_string("Acknowledged"));
    QTest::newRow("xml") << xmlOf(xml) << "Acknowledged";
    plist_free(xml);
    // The literals are split after \xbc because the next letter, c, is a hex digit and would
    // extend the escape.
    QTest::newRow("utf-8 text") << binaryOf(dictWithStatus(plist_new_string("Zur\xc3\xbc"
                                                                            "ckgewiesen")))
                                << QString::fromUtf8("Zur\xc3\xbc"
                                                     "ckgewiesen");
    // From here on the lists are valid but hold no status text. They must decode, and the status
    // then reads as empty.
    QTest::newRow("status is a number") << binaryOf(dictWithStatus(plist_new_uint(1))) << "";
    QTest::newRow("status is an array") << binaryOf(dictWithStatus(plist_new_array())) << "";
    plist_t other = plist_new_dict();
    plist_dict_set_item(other, "Error", plist_new_string("PermissionDenied"));
    QTest::newRow("no status") << binaryOf(other) << "";
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("Acknowledged"));
    // The right text is present, but with no dictionary at the root there is no key to find it by.
    QTest::newRow("root is an array") << binaryOf(array) << "";
    QTest::newRow("root is a string") << binaryOf(plist_new_string("Acknowledged")) << "";
}

void tst_PropertyList::statusIsRead()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, status);
    CFTypeHolder holder;
    QVERIFY(holder.fromPlist(message.constData(), message.size()));
    CFTypeAccess access;
    access.init(holder.refValue());
    QCOMPARE(access.dictKey("Status").string(), status);
}

void tst_PropertyList::notAPropertyList_data()
{
    QTest::addColumn<QByteArray>("message");
    const QByteArray valid = binaryOf(dictWithStatus(plist_new_string("Acknowledged")));

    QTest::newRow("text") << QByteArray("Status: Acknowledged");
    QTest::newRow("binary magic only") << QByteArray("bplist00");
    // The trailer is the last 32 bytes, so losing 9 makes the reader take 9 bytes of earlier data
    // as its start.
    QTest::newRow("truncated binary") << valid.left(valid.size() - 9);
    // The objects stay intact, but the object count and the table position are now far beyond the
    // data.
    QTest::newRow("broken trailer") << valid.left(valid.size() - 32) + QByteArray(32, '\xff');
    QTest::newRow("unclosed xml") << QByteArray("<?xml version=\"1.0\"?><plist><dict><key>Status");
    // Long enough for a header and a trailer, so only the content can give it away.
    QTest::newRow("zero bytes") << QByteArray(64, '\0');
}

void tst_PropertyList::notAPropertyList()
{
    QFETCH(QByteArray, message);
    CFTypeHolder holder;
    QVERIFY(!holder.fromPlist(message.constData(), message.size()));
    // A failed decode leaves the holder without a value, and reading through that null must still
    // give an empty string.
    QVERIFY(!holder.refValue());
    CFTypeAccess access;
    access.init(holder.refValue());
    QCOMPARE(access.dictKey("Status").string(), QString());
}

QTEST_GUILESS_MAIN(tst_PropertyList)
#include "tst_property_list.moc"
