/*
 * Builds the property list for a password change, wiping the temporary UTF-8 copy of each password
 * once its node exists.
 */
#include "platform/usb/password_change_p.h"

#include "platform/plist/plist_p.h"
#include "platform/secret_wipe_p.h"

namespace userdb {
namespace usb {

namespace {

plist_t secretString(const QString &secret)
{
    QByteArray utf8 = secret.toUtf8();
    plist_t node = plist_new_string(utf8.constData());
    // plist_new_string() has copied the text by now, so the node stays whole. Without the wipe the
    // password would linger in freed heap memory.
    wipe(&utf8);
    return node;
}

} // namespace

plist_t passwordChangeRequest(const QString &targetIdentifier, const QString &oldPassword,
                              const QString &newPassword)
{
    if (oldPassword.isEmpty() && newPassword.isEmpty())
        return nullptr;
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "MessageName", plist_new_string("ChangePassword"));
    plist_dict_set_item(dict, "TargetIdentifier", newString(targetIdentifier));
    // An empty password leaves its key out altogether, since the presence of a key selects the
    // kind of change.
    if (!oldPassword.isEmpty())
        plist_dict_set_item(dict, "OldPassword", secretString(oldPassword));
    if (!newPassword.isEmpty())
        plist_dict_set_item(dict, "NewPassword", secretString(newPassword));
    return dict;
}

} // namespace usb
} // namespace userdb
