#include "terminal.h"

#include <atomic>
#include <io.h>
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

bool readSecret(const QString &prompt, QString *secret)
{
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
        if (in != INVALID_HANDLE_VALUE)
            CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
        return false;
    }
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const std::wstring text = prompt.toStdWString();
    DWORD written = 0;
    WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
    wchar_t buffer[512];
    DWORD read = 0;
    const BOOL ok = ReadConsoleW(in, buffer, 511, &read, nullptr);
    SetConsoleMode(in, mode);
    WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
    CloseHandle(in);
    CloseHandle(out);
    if (!ok)
        return false;
    while (read > 0 && (buffer[read - 1] == L'\n' || buffer[read - 1] == L'\r'))
        --read;
    *secret = QString::fromWCharArray(buffer, static_cast<int>(read));
    SecureZeroMemory(buffer, sizeof buffer);
    return !secret->isEmpty();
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
