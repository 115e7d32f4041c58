#ifndef USERDB_USER_ACTION_TEXT_P_H
#define USERDB_USER_ACTION_TEXT_P_H

namespace userdb {

// The words of the request to type the passcode, logged with
// logUserAction() when a device shows its prompt: by a real device's sync
// lock and by the simulated device alike, so a host sees one sentence.
constexpr char PasscodePromptText[] =
    "The device asks for its passcode: enter the passcode on the device";

} // namespace userdb

#endif // USERDB_USER_ACTION_TEXT_P_H
