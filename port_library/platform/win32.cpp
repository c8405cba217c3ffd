// The Windows backend: each seam function is the one Win32 call it names.
// No behaviour lives here; the port logic decides what to call and when.

#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <ctime>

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

}  // namespace

Handle openDevice(const char* name, OpenMode mode) {
    const bool exclusive = mode == OpenMode::Exclusive;
    const HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, exclusive ? 0 : FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, exclusive ? 0 : FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? kNotOpen : reinterpret_cast<Handle>(h);
}

bool closeDevice(Handle handle) { return CloseHandle(toHandle(handle)) != 0; }

bool writeDevice(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    DWORD count = 0;
    const BOOL ok = WriteFile(toHandle(handle), data, clampToDword(size), &count, nullptr);
    *written = count;
    return ok != 0;
}

bool readDevice(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    DWORD count = 0;
    const BOOL ok = ReadFile(toHandle(handle), buffer, clampToDword(capacity), &count, nullptr);
    *got = ok ? count : 0;
    return ok != 0;
}

bool purgeInput(Handle handle) { return PurgeComm(toHandle(handle), PURGE_RXCLEAR) != 0; }

bool applyTimeouts(Handle handle, const Timeouts& timeouts) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = timeouts.readInterval;
    t.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
    t.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
    t.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
    t.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
    return SetCommTimeouts(toHandle(handle), &t) != 0;
}

bool getLineSettings(Handle handle, LineSettings* settings) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(toHandle(handle), &dcb)) return false;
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
    return SetCommState(toHandle(handle), &dcb) != 0;
}

void sleepMs(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::int64_t clockMs() { return static_cast<std::int64_t>(std::clock()) * 1000 / CLOCKS_PER_SEC; }

void lockPortLock() { portLock.enter(); }
void unlockPortLock() { portLock.leave(); }

bool openKey(RegKey parent, const char* subKey, RegKey* key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(toKey(parent), subKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    *key = reinterpret_cast<RegKey>(opened);
    return true;
}

bool subkeyCount(RegKey key, std::uint32_t* count) {
    DWORD subkeys = 0;
    if (RegQueryInfoKeyA(toKey(key), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    *count = subkeys;
    return true;
}

bool enumSubkey(RegKey key, std::uint32_t index, char* name, std::size_t capacity) {
    DWORD length = clampToDword(capacity);
    return RegEnumKeyExA(toKey(key), index, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool queryValue(RegKey key, const char* valueName, std::uint8_t* buffer, std::size_t capacity, std::size_t* size) {
    DWORD length = clampToDword(capacity);
    if (RegQueryValueExA(toKey(key), valueName, nullptr, nullptr, buffer, &length) != ERROR_SUCCESS) return false;
    *size = length;
    return true;
}

void closeKey(RegKey key) { RegCloseKey(toKey(key)); }

}  // namespace tessvik::platform
