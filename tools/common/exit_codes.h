#ifndef USERDB_TOOLS_EXIT_CODES_H
#define USERDB_TOOLS_EXIT_CODES_H

// The exit codes of the host programs, the same in each of them.
namespace exitcode {

enum Code {
    Success = 0,
    Failed = 1,
    Canceled = 2,
    // The device's backups are encrypted and no or a wrong password was given.
    Password = 3,
    // Extracted, but the backup password could not be set back.
    PasswordNotRestored = 4,
    // No device was found, or none with the UDID asked for.
    NoDevice = 5,
    // Not enough free space for the backup.
    NoSpace = 6,
    // A bad option or argument; nothing was done.
    Usage = 64,
};

} // namespace exitcode

#endif // USERDB_TOOLS_EXIT_CODES_H
