#ifndef USERDB_TESTS_NESTED_PLIST_H
#define USERDB_TESTS_NESTED_PLIST_H

// Property lists whose containers nest a given number of levels, binary and
// XML, and a way to read them on a thread whose stack a recursion per level
// would overflow.

#include "platform/tsan_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QThread>

#include <functional>

namespace nestedplist {

enum class Container { Array, Dict };

inline void appendBigEndian(QByteArray *out, quint64 value, int width)
{
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out->append(char((value >> shift) & 0xff));
}

// levels containers, each holding the next (a dictionary under the key "k"),
// the innermost holding the string "x". References and offsets are four
// bytes wide.
inline QByteArray binary(int levels, Container kind)
{
    QByteArray data("bplist00");
    QList<quint64> offsets;
    // Object 0 is the key, 1..levels the containers, levels + 1 the leaf.
    offsets.append(quint64(data.size()));
    data.append("\x51k", 2);
    for (int i = 1; i <= levels; ++i) {
        offsets.append(quint64(data.size()));
        data.append(char(kind == Container::Array ? 0xa1 : 0xd1));
        if (kind == Container::Dict)
            appendBigEndian(&data, 0, 4);
        appendBigEndian(&data, quint64(i + 1), 4);
    }
    offsets.append(quint64(data.size()));
    data.append("\x51x", 2);
    const quint64 table = quint64(data.size());
    for (quint64 offset : offsets)
        appendBigEndian(&data, offset, 4);
    QByteArray trailer(6, '\0');
    trailer.append(char(4)); // offset size
    trailer.append(char(4)); // reference size
    appendBigEndian(&trailer, quint64(offsets.size()), 8);
    appendBigEndian(&trailer, 1, 8); // root
    appendBigEndian(&trailer, table, 8);
    return data + trailer;
}

// The same nesting as XML; prolog, when set, adds a DOCTYPE with an internal
// subset, a comment and a CDATA section that hold markup which opens nothing.
inline QByteArray xml(int levels, Container kind, bool prolog = false)
{
    QByteArray out("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    if (prolog)
        out += "<!DOCTYPE plist [ <!ENTITY e \"<array>\"> ]>\n<!-- <array><array> -->\n";
    out += "<plist version=\"1.0\">";
    const QByteArray open = kind == Container::Array ? "<array>" : "<dict><key>k</key>";
    const QByteArray close = kind == Container::Array ? "</array>" : "</dict>";
    for (int i = 0; i < levels; ++i)
        out += open;
    out += prolog ? "<string><![CDATA[<array><dict>]]></string>" : "<string>x</string>";
    for (int i = 0; i < levels; ++i)
        out += close;
    out += "</plist>\n";
    return out;
}

// Runs work on a thread with a stack of stackBytes and waits for it.
inline void onSmallStack(const std::function<void()> &work, uint stackBytes = 1024 * 1024)
{
    // QThread::wait() ends on a lock ThreadSanitizer cannot see; the end of
    // the work is told to it, so that what the work wrote reads as ordered.
    [[maybe_unused]] int finished = 0;
    QThread *thread = QThread::create([&] {
        work();
        USERDB_TSAN_RELEASE(&finished);
    });
    thread->setStackSize(stackBytes);
    thread->start();
    thread->wait();
    USERDB_TSAN_ACQUIRE(&finished);
    delete thread;
}

} // namespace nestedplist

#endif // USERDB_TESTS_NESTED_PLIST_H
