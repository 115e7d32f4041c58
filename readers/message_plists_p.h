#ifndef USERDB_MESSAGE_PLISTS_P_H
#define USERDB_MESSAGE_PLISTS_P_H

// Not part of the public API: the property lists a message row carries in
// its blobs. Both come from the device, so any bytes are safe: the lists are
// parsed through platform/plist/plist_p.h and every reference is checked.

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace userdb {

// What message_summary_info says about edits and unsends.
struct MessageSummary
{
    // The texts of each edited part before its last edit, oldest first,
    // parts in order.
    QStringList earlierTexts;
    bool edited = false; // edited content is recorded
    bool retracted = false; // some part was taken back
};

// Reads message_summary_info: a binary list whose "ec" maps each edited
// part ("0", "1", ...) to its versions (each a dictionary with the
// attributed body "t"), and whose "rp" lists the parts taken back. Empty
// for anything else.
USERDB_AUTOTEST_EXPORT MessageSummary readMessageSummary(const QByteArray &blob);

// Reads a link preview's payload_data: a keyed archive whose root holds
// "richLinkMetadata" with a "title" and a "URL" or "originalURL" (a URL
// object, or a string). The strings come back trimmed and at most
// MaxLinkTextLength characters; empty when the archive holds none.
constexpr int MaxLinkTextLength = 4096;
USERDB_AUTOTEST_EXPORT void readLinkPayload(const QByteArray &blob, QString *url, QString *title);

} // namespace userdb

#endif // USERDB_MESSAGE_PLISTS_P_H
