// Ctrl-C, Ctrl-Break and the console's close, logoff and shutdown events:
// Windows runs the control handler on a thread of its own, which is where
// onInterrupt waits for the command and, if need be, ends the process.
#include <winsock2.h>
#include <windows.h>

#include "interrupt.h"
#include "interrupt_system.h"

namespace probe {

namespace {

BOOL WINAPI onControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: onInterrupt(kExitSigint); return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            onInterrupt(kExitSigterm);
            // The system ends the process once a close handler returns: wait
            // for the command, which ends it first.
            Sleep(INFINITE);
            return TRUE;
    }
    return FALSE;
}

}  // namespace

void installSystemHandler() {
    // A process started in a new process group has Ctrl-C turned off: on again.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onControl, TRUE);
}

void writeUnbuffered(bool toStdout, const std::string& text) {
    const HANDLE out = GetStdHandle(toStdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD written = 0;
    if (out != INVALID_HANDLE_VALUE && out != nullptr)
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void endProcessNow(int code) {
    // No exit handlers: the command's thread may hold the C library's locks.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

void discardPending(tessvik::platform::Handle handle) {
    // Ends a write the printer does not take; fails harmlessly on a file,
    // a socket or a USB device.
    PurgeComm(reinterpret_cast<HANDLE>(handle), PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
}

}  // namespace probe
