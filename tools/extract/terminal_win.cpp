#include "platform/secret_wipe_p.h"
#include "terminal.h"

#include <atomic>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

std::atomic<int> s_interrupts {0};

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        s_interrupts.fetch_add(1);
        return TRUE;
    }
    return FALSE;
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
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int interruptCount()
{
    return s_interrupts.load();
}

} // namespace terminal
