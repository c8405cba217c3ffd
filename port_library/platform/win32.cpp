// The Windows backend: each seam function is the one Win32 call it names.
// No behaviour lives here; the port logic decides what to call and when.
// A network connection is a Winsock socket behind the same handle type; the
// serial timeout rules are applied to it here, as the serial driver applies
// them to a port.

#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "stream_timeouts.h"

namespace tessvik::platform {

namespace {

HANDLE toHandle(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

HKEY toKey(RegKey key) { return key == kLocalMachine ? HKEY_LOCAL_MACHINE : reinterpret_cast<HKEY>(key); }

DWORD clampToDword(std::size_t size) { return size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size); }

// A lock created when the DLL loads and deleted when it unloads.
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

// The library's lock.
PortCriticalSection portLock;

// ---- network connections

bool failed(DWORD code);

// The open sockets and the timeouts each was given: a socket carries no
// serial timeouts of its own.
PortCriticalSection socketsLock;
std::map<Handle, std::optional<Timeouts>> sockets;

bool isSocket(Handle handle) {
    socketsLock.enter();
    const bool found = sockets.count(handle) != 0;
    socketsLock.leave();
    return found;
}

std::optional<Timeouts> socketTimeouts(Handle handle) {
    socketsLock.enter();
    const auto it = sockets.find(handle);
    const std::optional<Timeouts> timeouts = it == sockets.end() ? std::nullopt : it->second;
    socketsLock.leave();
    return timeouts;
}

SOCKET toSocket(Handle handle) { return static_cast<SOCKET>(handle); }

std::int64_t tickMs() { return static_cast<std::int64_t>(GetTickCount64()); }

// Waits until the socket can be read (or written) or the deadline (on
// tickMs; none: no limit) passes. A socket in error counts as ready, so the
// call after it reports the error.
bool waitSocket(SOCKET s, bool forWrite, std::optional<std::int64_t> deadline) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval wait{};
    timeval* limit = nullptr;
    if (deadline) {
        const std::int64_t left = *deadline > tickMs() ? *deadline - tickMs() : 0;
        wait.tv_sec = static_cast<long>(left / 1000);
        wait.tv_usec = static_cast<long>(left % 1000 * 1000);
        limit = &wait;
    }
    const int n = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, limit);
    return n > 0;
}

// One non-blocking connect, given up at `deadline`. The socket stays
// non-blocking: reads and writes wait with select against their limits.
SOCKET connectTo(const addrinfo& address, std::int64_t deadline) {
    const SOCKET s = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == INVALID_SOCKET) return s;
    u_long nonBlocking = 1;
    bool connected = ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
    if (connected && connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        connected = false;
        if (WSAGetLastError() == WSAEWOULDBLOCK) {
            fd_set writable, refused;
            FD_ZERO(&writable);
            FD_ZERO(&refused);
            FD_SET(s, &writable);
            FD_SET(s, &refused);
            const std::int64_t left = deadline > tickMs() ? deadline - tickMs() : 0;
            timeval wait{static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
            const int ready = select(0, nullptr, &writable, &refused, &wait);
            connected = ready > 0 && FD_ISSET(s, &writable) && !FD_ISSET(s, &refused);
            int error = WSAETIMEDOUT;
            if (ready > 0 && !connected) {
                int size = sizeof error;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
            }
            if (!connected) WSASetLastError(error);
        }
    }
    if (!connected) {
        const int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return INVALID_SOCKET;
    }
    // Each request goes out when it is written, as on a serial line.
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return s;
}

// Whether the peer has closed the connection (or it broke): a send would
// still be taken once and then be lost.
bool peerGone(SOCKET s) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now{0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) <= 0) return false;
    char byte;
    const int n = recv(s, &byte, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

int chunk(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

bool writeSocket(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    *written = 0;
    const SOCKET s = toSocket(handle);
    std::optional<std::int64_t> deadline;
    if (const std::optional<std::int64_t> limit = writeLimitMs(socketTimeouts(handle), size))
        deadline = tickMs() + *limit;
    if (peerGone(s)) return failed(WSAECONNRESET);
    // As WriteFile on a port: success with the count taken when the timeout
    // ends the write; bytes taken before a failure are not known to have
    // arrived, so a failure reports none.
    while (*written < size) {
        if (!waitSocket(s, true, deadline)) return true;
        const int n = send(s, reinterpret_cast<const char*>(data + *written), chunk(size - *written), 0);
        if (n == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) continue;
            *written = 0;
            return failed(static_cast<DWORD>(error));
        }
        *written += static_cast<std::size_t>(n);
    }
    return true;
}

bool readSocket(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    *got = 0;
    if (capacity == 0) return true;
    const SOCKET s = toSocket(handle);
    const ReadLimit limit = readLimit(socketTimeouts(handle), capacity);
    std::optional<std::int64_t> total;
    if (limit.totalMs) total = tickMs() + *limit.totalMs;
    while (*got < capacity) {
        std::optional<std::int64_t> deadline = total;
        if (limit.intervalMs && *got > 0) {
            const std::int64_t gap = tickMs() + limit.intervalMs;
            deadline = deadline && *deadline < gap ? *deadline : gap;
        }
        if (!waitSocket(s, false, deadline)) return true;
        const int n = recv(s, reinterpret_cast<char*>(buffer + *got), chunk(capacity - *got), 0);
        if (n == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) continue;
            *got = 0;
            return failed(static_cast<DWORD>(error));
        }
        if (n == 0) return *got > 0 || failed(WSAECONNRESET);  // the peer closed: no more will come
        *got += static_cast<std::size_t>(n);
    }
    return true;
}

// A connection has no input queue to purge: read what has arrived and drop it.
bool drainSocket(Handle handle) {
    char scratch[512];
    for (;;) {
        const int n = recv(toSocket(handle), scratch, sizeof scratch, 0);
        if (n > 0) continue;
        const int error = n == 0 ? WSAECONNRESET : WSAGetLastError();
        return error == WSAEWOULDBLOCK || failed(static_cast<DWORD>(error));
    }
}

static_assert(sizeof(DCB) <= sizeof(LineSettings::native), "DCB must fit the settings record");

thread_local SystemError lastFailure;

ErrorKind kindOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_UNIT:
        case ERROR_INVALID_NAME:
        case WSAHOST_NOT_FOUND:
        case WSANO_DATA:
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

Handle openConnection(const char* host, std::uint16_t port) {
    // Winsock is started per connection and cleaned up when it closes, so the
    // library has nothing to start when it loads.
    WSADATA wsa;
    const int startError = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (startError != 0) {
        failed(static_cast<DWORD>(startError));
        return kNotOpen;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* found = nullptr;
    SOCKET s = INVALID_SOCKET;
    int error = WSAETIMEDOUT;
    if (getaddrinfo(host, service, &hints, &found) != 0) {
        error = WSAGetLastError();
    } else {
        const std::int64_t deadline = tickMs() + kConnectTimeoutMs;
        for (const addrinfo* a = found; a && s == INVALID_SOCKET && tickMs() < deadline; a = a->ai_next) {
            s = connectTo(*a, deadline);
            if (s == INVALID_SOCKET) error = WSAGetLastError();
        }
        freeaddrinfo(found);
    }
    if (s == INVALID_SOCKET) {
        WSACleanup();
        failed(static_cast<DWORD>(error));
        return kNotOpen;
    }
    const Handle handle = static_cast<Handle>(s);
    socketsLock.enter();
    sockets[handle] = std::nullopt;
    socketsLock.leave();
    return handle;
}

bool closeDevice(Handle handle) {
    if (!isSocket(handle)) return check(CloseHandle(toHandle(handle)));
    socketsLock.enter();
    sockets.erase(handle);
    socketsLock.leave();
    const bool closed = closesocket(toSocket(handle)) == 0 || failed(static_cast<DWORD>(WSAGetLastError()));
    WSACleanup();
    return closed;
}

bool writeDevice(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    if (isSocket(handle)) return writeSocket(handle, data, size, written);
    DWORD count = 0;
    const BOOL ok = WriteFile(toHandle(handle), data, clampToDword(size), &count, nullptr);
    *written = count;
    return check(ok);
}

bool readDevice(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    if (isSocket(handle)) return readSocket(handle, buffer, capacity, got);
    DWORD count = 0;
    const BOOL ok = ReadFile(toHandle(handle), buffer, clampToDword(capacity), &count, nullptr);
    *got = ok ? count : 0;
    return check(ok);
}

bool purgeInput(Handle handle) {
    if (isSocket(handle)) return drainSocket(handle);
    return check(PurgeComm(toHandle(handle), PURGE_RXCLEAR));
}

bool applyTimeouts(Handle handle, const Timeouts& timeouts) {
    if (isSocket(handle)) {
        socketsLock.enter();
        sockets[handle] = timeouts;
        socketsLock.leave();
        return true;
    }
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = timeouts.readInterval;
    t.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
    t.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
    t.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
    t.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
    return check(SetCommTimeouts(toHandle(handle), &t));
}

bool getLineSettings(Handle handle, LineSettings* settings) {
    // A network connection has no line settings.
    if (isSocket(handle)) return failed(ERROR_INVALID_HANDLE);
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
    if (isSocket(handle)) return failed(ERROR_INVALID_HANDLE);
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
