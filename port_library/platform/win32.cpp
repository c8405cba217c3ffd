// The Windows backend: each seam function is the one Win32 call it names.
// No behaviour lives here; the port logic decides what to call and when.

#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <ctime>
#include <string>

namespace tessvik::platform {

namespace {

HANDLE toHandle(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

HKEY toKey(RegKey key) { return key == kLocalMachine ? HKEY_LOCAL_MACHINE : reinterpret_cast<HKEY>(key); }

DWORD clampToDword(std::size_t size) { return size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size); }

// The library's lock: created when the DLL loads, deleted when it unloads.
class PortCriticalSection {
public:
    PortCriticalSection() { InitializeCriticalSection(&section_); }
    ~PortCriticalSection() { DeleteCriticalSection(&section_); }
    PortCriticalSection(const PortCriticalSection&) = delete;
    PortCriticalSection& operator=(const PortCriticalSection&) = delete;
    void enter() { EnterCriticalSection(&section_); }
    void leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

PortCriticalSection portLock;

static_assert(sizeof(DCB) <= sizeof(LineSettings::native), "DCB must fit the settings record");

thread_local SystemError lastFailure;

ErrorKind kindOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_UNIT:
        case ERROR_INVALID_NAME:
            return ErrorKind::NotFound;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return ErrorKind::InUse;
        case ERROR_ACCESS_DENIED:
            return ErrorKind::AccessDenied;
        default:
            return ErrorKind::Other;
    }
}

// Keeps `code` as the calling thread's last failure; false for the caller to return.
bool failed(DWORD code) {
    lastFailure = SystemError{code, kindOf(code)};
    return false;
}

bool check(BOOL ok) { return ok ? true : failed(GetLastError()); }
bool checkReg(LSTATUS status) { return status == ERROR_SUCCESS ? true : failed(static_cast<DWORD>(status)); }

}  // namespace

Handle openDevice(const char* name, OpenMode mode) {
    const bool exclusive = mode == OpenMode::Exclusive;
    const HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, exclusive ? 0 : FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, exclusive ? 0 : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        failed(GetLastError());
        return kNotOpen;
    }
    return reinterpret_cast<Handle>(h);
}

bool closeDevice(Handle handle) { return check(CloseHandle(toHandle(handle))); }

bool writeDevice(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    DWORD count = 0;
    const BOOL ok = WriteFile(toHandle(handle), data, clampToDword(size), &count, nullptr);
    *written = count;
    return check(ok);
}

bool readDevice(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    DWORD count = 0;
    const BOOL ok = ReadFile(toHandle(handle), buffer, clampToDword(capacity), &count, nullptr);
    *got = ok ? count : 0;
    return check(ok);
}

bool purgeInput(Handle handle) { return check(PurgeComm(toHandle(handle), PURGE_RXCLEAR)); }

bool applyTimeouts(Handle handle, const Timeouts& timeouts) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = timeouts.readInterval;
    t.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
    t.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
    t.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
    t.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
    return check(SetCommTimeouts(toHandle(handle), &t));
}

bool getLineSettings(Handle handle, LineSettings* settings) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!check(GetCommState(toHandle(handle), &dcb))) return false;
    *settings = LineSettings{};
    std::memcpy(settings->native, &dcb, sizeof dcb);
    settings->baudRate = dcb.BaudRate;
    settings->byteSize = dcb.ByteSize;
    settings->parity = dcb.Parity;
    settings->stopBits = dcb.StopBits;
    settings->outxCtsFlow = dcb.fOutxCtsFlow;
    settings->outxDsrFlow = dcb.fOutxDsrFlow;
    settings->dtrControl = static_cast<std::uint8_t>(dcb.fDtrControl);
    settings->dsrSensitivity = dcb.fDsrSensitivity;
    settings->outX = dcb.fOutX;
    settings->inX = dcb.fInX;
    settings->rtsControl = static_cast<std::uint8_t>(dcb.fRtsControl);
    return true;
}

bool setLineSettings(Handle handle, const LineSettings& settings) {
    DCB dcb{};
    std::memcpy(&dcb, settings.native, sizeof dcb);
    dcb.BaudRate = settings.baudRate;
    dcb.ByteSize = settings.byteSize;
    dcb.Parity = settings.parity;
    dcb.StopBits = settings.stopBits;
    dcb.fOutxCtsFlow = settings.outxCtsFlow;
    dcb.fOutxDsrFlow = settings.outxDsrFlow;
    dcb.fDtrControl = settings.dtrControl;
    dcb.fDsrSensitivity = settings.dsrSensitivity;
    dcb.fOutX = settings.outX;
    dcb.fInX = settings.inX;
    dcb.fRtsControl = settings.rtsControl;
    return check(SetCommState(toHandle(handle), &dcb));
}

void sleepMs(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::int64_t clockMs() { return static_cast<std::int64_t>(std::clock()) * 1000 / CLOCKS_PER_SEC; }

void lockPortLock() { portLock.enter(); }
void unlockPortLock() { portLock.leave(); }

bool openKey(RegKey parent, const char* subKey, RegKey* key) {
    HKEY opened = nullptr;
    if (!checkReg(RegOpenKeyExA(toKey(parent), subKey, 0, KEY_READ, &opened))) return false;
    *key = reinterpret_cast<RegKey>(opened);
    return true;
}

bool subkeyCount(RegKey key, std::uint32_t* count) {
    DWORD subkeys = 0;
    if (!checkReg(RegQueryInfoKeyA(toKey(key), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr)))
        return false;
    *count = subkeys;
    return true;
}

bool enumSubkey(RegKey key, std::uint32_t index, char* name, std::size_t capacity) {
    DWORD length = clampToDword(capacity);
    return checkReg(RegEnumKeyExA(toKey(key), index, name, &length, nullptr, nullptr, nullptr, nullptr));
}

bool queryValue(RegKey key, const char* valueName, std::uint8_t* buffer, std::size_t capacity, std::size_t* size) {
    DWORD length = clampToDword(capacity);
    if (!checkReg(RegQueryValueExA(toKey(key), valueName, nullptr, nullptr, buffer, &length))) return false;
    *size = length;
    return true;
}

void closeKey(RegKey key) { RegCloseKey(toKey(key)); }

SystemError lastError() { return lastFailure; }

std::string errorText(std::uint32_t code) {
    char buffer[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

}  // namespace tessvik::platform
