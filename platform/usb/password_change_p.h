#ifndef USERDB_USB_PASSWORD_CHANGE_P_H
#define USERDB_USB_PASSWORD_CHANGE_P_H

#include <QtCore/QString>

#include <plist/plist.h>

namespace userdb {
namespace usb {

// The dictionary of a "ChangePassword" request with exactly the options the
// change needs: OldPassword to switch encryption off, NewPassword to switch
// it on, both to change the password. Null when both are empty: that is a
// question about the setting, not a change. The caller sends it and frees
// it; it holds the passwords, so it is never logged.
plist_t passwordChangeRequest(const QString &targetIdentifier, const QString &oldPassword,
                              const QString &newPassword);

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_PASSWORD_CHANGE_P_H
