#include "platform/secret_wipe_p.h"
#include "terminal.h"

#include <atomic>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

std::atomic<int> s_interrupts {0};
std::atomic<long> s_firstEvent {-1};
// Set once the cancel has put the device back; made before the handler is
// installed and never closed, so the handler's thread may always wait on it.
HANDLE s_settled = nullptr;

// Windows ends the process some 5 seconds after a close, logoff or shutdown
// event, and at once when the handler returns: the handler holds on for the
// cancel, a little less than that.
constexpr DWORD SettleWaitMs = 4500;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    long none = -1;
    s_firstEvent.compare_exchange_strong(none, static_cast<long>(event));
    s_interrupts.fetch_add(1);
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && s_settled)
        WaitForSingleObject(s_settled, SettleWaitMs);
    return TRUE;
}

} // namespace

namespace terminal {

bool isInteractive(int fd)
{
    return _isatty(fd) != 0;
}

int columns(int fd)
{
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info))
        return 0;
    // Both edges are inclusive, hence the 1: Left 0 and Right 119 make 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

Secret readSecret(const QString &prompt, QString *secret, bool fromStdin)
{
    HANDLE in = fromStdin ? GetStdHandle(STD_INPUT_HANDLE)
                          : CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE out = fromStdin ? GetStdHandle(STD_ERROR_HANDLE)
                           : CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
    const auto close = [&] {
        if (!fromStdin && in != INVALID_HANDLE_VALUE)
            CloseHandle(in);
        if (!fromStdin && out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
    };
    DWORD mode = 0;
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
        close();
        return Secret::NoTerminal;
    }
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const std::wstring text = prompt.toStdWString();
    DWORD written = 0;
    WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
    const int before = s_interrupts.load();
    wchar_t buffer[512];
    DWORD read = 0;
    const BOOL ok = ReadConsoleW(in, buffer, 511, &read, nullptr);
    SetConsoleMode(in, mode);
    WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
    close();
    // Ctrl-C ends the read early; the handler has counted it by then.
    if (s_interrupts.load() != before) {
        userdb::wipe(buffer, sizeof buffer);
        secret->clear();
        return Secret::Canceled;
    }
    if (!ok)
        return Secret::NoTerminal;
    while (read > 0 && (buffer[read - 1] == L'\n' || buffer[read - 1] == L'\r'))
        --read;
    *secret = QString::fromWCharArray(buffer, static_cast<int>(read));
    userdb::wipe(buffer, sizeof buffer);
    return secret->isEmpty() ? Secret::Empty : Secret::Given;
}

void catchInterrupts()
{
    if (!s_settled)
        s_settled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int interruptCount()
{
    return s_interrupts.load();
}

QString interruptName()
{
    switch (s_firstEvent.load()) {
    case -1:
        return QString();
    case CTRL_C_EVENT:
        return QStringLiteral("Ctrl-C");
    case CTRL_BREAK_EVENT:
        return QStringLiteral("Ctrl-Break");
    case CTRL_CLOSE_EVENT:
        return QStringLiteral("the console was closed");
    case CTRL_LOGOFF_EVENT:
        return QStringLiteral("the user logged off");
    case CTRL_SHUTDOWN_EVENT:
        return QStringLiteral("the system is shutting down");
    }
    return QStringLiteral("a console event");
}

void cancelSettled()
{
    if (s_settled)
        SetEvent(s_settled);
}

} // namespace terminal
