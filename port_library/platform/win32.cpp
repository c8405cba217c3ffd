// The Windows backend: each seam function is the one Win32 call it names.
// No behaviour lives here; the port logic decides what to call and when.
// A network connection is a Winsock socket behind the same handle type; the
// port logic never hands one to the device functions.

#include "platform.h"
#include "fair_lock.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>


namespace tessvik::platform {

namespace {

HANDLE toHandle(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// `kLocalMachine` is a marker of the seam, not a real handle, so it is swapped for the predefined
// key; other values are the HKEY bits that openKey stored.
HKEY toKey(RegKey key) { return key == kLocalMachine ? HKEY_LOCAL_MACHINE : reinterpret_cast<HKEY>(key); }

// Win32 lengths are 32 bits wide. A plain cast would turn 4294967297 bytes into a request for 1;
// clamping asks for 4294967295, and the caller sees the shorter count.
DWORD clampToDword(std::size_t size) { return size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size); }

// What portLock's order sleeps on: a critical section and a condition
// variable (kernel32, Windows Vista and later).
struct Win32LockPrimitives {
    using Thread = DWORD;
    static Thread self() { return GetCurrentThreadId(); }
    Win32LockPrimitives() {
        InitializeCriticalSection(&section);
        InitializeConditionVariable(&turn);
    }
    void enter() { EnterCriticalSection(&section); }
    void leave() { LeaveCriticalSection(&section); }
    void sleep() { SleepConditionVariableCS(&turn, &section, INFINITE); }
    void wakeAll() { WakeAllConditionVariable(&turn); }

    CRITICAL_SECTION section;
    CONDITION_VARIABLE turn;
};

// The library's lock, made at the first use and never destroyed: a thread
// may still wait for it while the DLL unloads.
FairReentrantLock<Win32LockPrimitives>& portLock() {
    static auto* lock = new FairReentrantLock<Win32LockPrimitives>;
    return *lock;
}

bool failed(DWORD code);

SOCKET toSocket(Handle handle) { return static_cast<SOCKET>(handle); }

// getLineSettings and setLineSettings copy a whole DCB to and from `native`; a smaller array would
// be overrun.
static_assert(sizeof(DCB) <= sizeof(LineSettings::native), "DCB must fit the settings record");

// One record per thread, so a failure on another thread cannot replace it before lastError reads
// it. Success does not clear it.
thread_local SystemError lastFailure;

// Win32 and Winsock codes share one number space without overlap, so one switch serves files,
// registry and sockets.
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

// Reads GetLastError itself, so no other Win32 call may come between the call being checked and
// this one, or its code would be reported instead.
bool check(BOOL ok) { return ok ? true : failed(GetLastError()); }

// The performance counter: monotonic and 64 bits wide (std::clock is
// msvcrt's 32-bit count, which wraps after 24.8 days and follows the wall
// clock). Its frequency is fixed at boot.
std::int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}
std::int64_t counterFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}
// Both values are set while the library loads. clockMs divides by the first and counts from the
// second, so it must not run before them.
const std::int64_t ticksPerSecond = counterFrequency();
const std::int64_t loadedAt = counterNow();
// Registry functions return their error code directly and do not report it through GetLastError,
// so `check` would not do for them.
bool checkReg(LSTATUS status) { return status == ERROR_SUCCESS ? true : failed(static_cast<DWORD>(status)); }

}  // namespace

Handle openDevice(const char* name, OpenMode mode) {
    const bool exclusive = mode == OpenMode::Exclusive;
    // Share mode 0 makes the open fail while anyone else holds the device, and refuses later opens
    // until this handle is closed; that sharing violation becomes InUse. Without the overlapped
    // flag, reads and writes on the handle block until done or timed out.
    const HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, exclusive ? 0 : FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, exclusive ? 0 : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        failed(GetLastError());
        return kNotOpen;
    }
    return reinterpret_cast<Handle>(h);
}

bool closeDevice(Handle handle) {
    return check(CloseHandle(toHandle(handle)));
}

// A handle whose CloseHandle failed still counts as held, so closeComDevice keeps it in the slot
// for another try.
bool closeReleasesOnFailure() { return false; }

bool outputQueued(Handle handle, std::size_t* count) {
    DWORD errors = 0;
    COMSTAT status{};
    // ClearCommError is used for the queue length in COMSTAT, but it also clears the port's error
    // state; the flags it returns are dropped here. On failure `*count` is not written.
    if (!check(ClearCommError(toHandle(handle), &errors, &status))) return false;
    *count = status.cbOutQue;
    return true;
}

bool discardOutput(Handle handle) {
    // TXABORT ends writes still in progress and TXCLEAR empties the driver's output buffer; the
    // bytes in it are lost.
    return check(PurgeComm(toHandle(handle), PURGE_TXABORT | PURGE_TXCLEAR));
}

bool writeDevice(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    DWORD count = 0;
    // A write that runs into its timeout can still return TRUE with fewer bytes than asked, so
    // success alone does not mean all was taken: `*written` must be compared with `size`. It is
    // set on failure too.
    const BOOL ok = WriteFile(toHandle(handle), data, clampToDword(size), &count, nullptr);
    *written = count;
    return check(ok);
}

bool readDevice(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    DWORD count = 0;
    // A read timeout is a success with `*got` 0, which is how silence differs from a failed read.
    const BOOL ok = ReadFile(toHandle(handle), buffer, clampToDword(capacity), &count, nullptr);
    *got = ok ? count : 0;
    return check(ok);
}

bool purgeInput(Handle handle) {
    return check(PurgeComm(toHandle(handle), PURGE_RXCLEAR));
}

bool applyTimeouts(Handle handle, const Timeouts& timeouts) {
    // Times are in milliseconds, and a total is multiplier x bytes + constant: with multiplier 10
    // and constant 500, a 100-byte write may take 1500 ms.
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
    // The whole DCB is kept beside the named fields, so that settings without a field of their own
    // survive the round trip through setLineSettings.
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
    // Starts from the bytes getLineSettings kept, DCBlength included, then lets the named fields
    // override them. So `settings` should come from getLineSettings and be changed from there.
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

// ---- sockets. Winsock is started for each resolve and each socket and
// cleaned up when it ends, so the library has nothing to start when it loads.

bool resolveHost(const char* host, std::uint16_t port, std::vector<SocketAddress>* addresses) {
    WSADATA wsa;
    const int startError = WSAStartup(MAKEWORD(2, 2), &wsa);
    // WSAStartup returns its error itself; WSAGetLastError cannot be relied on when it failed. No
    // WSACleanup is due in that case.
    if (startError != 0) return failed(static_cast<DWORD>(startError));
    addrinfo hints{};
    // Asks for IPv4 and IPv6 addresses alike; they are kept in the resolver's order.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host, service, &hints, &found);
    if (status != 0) {
        WSACleanup();
        return failed(static_cast<DWORD>(status));
    }
    addresses->clear();
    for (const addrinfo* a = found; a; a = a->ai_next) {
        SocketAddress address;
        // An address that does not fit the record is skipped, not cut short. If that leaves none,
        // the final line reports the host as not found.
        if (a->ai_addrlen > sizeof address.bytes) continue;
        std::memcpy(address.bytes, a->ai_addr, a->ai_addrlen);
        address.size = static_cast<std::uint32_t>(a->ai_addrlen);
        addresses->push_back(address);
    }
    freeaddrinfo(found);
    WSACleanup();
    return !addresses->empty() || failed(WSAHOST_NOT_FOUND);
}

// Returns while the connection may still be in progress: waitSockets tells when it settles and
// connectSucceeded how. A returned socket keeps its Winsock start, which closeSocket gives back.
Handle startConnect(const SocketAddress& address) {
    WSADATA wsa;
    const int startError = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (startError != 0) {
        failed(static_cast<DWORD>(startError));
        return kNotOpen;
    }
    const auto* target = reinterpret_cast<const sockaddr*>(address.bytes);
    const SOCKET s = socket(target->sa_family, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    int error = 0;
    // Non-blocking mode has to be set before connect, which then returns at once with
    // WSAEWOULDBLOCK; that code means under way, not failed.
    if (s == INVALID_SOCKET || ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        error = WSAGetLastError();
    } else {
        const BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        if (connect(s, target, static_cast<int>(address.size)) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)
            error = WSAGetLastError();
    }
    // The code was saved in `error` beforehand, because closesocket and WSACleanup may replace
    // Winsock's last error.
    if (error != 0) {
        if (s != INVALID_SOCKET) closesocket(s);
        WSACleanup();
        failed(static_cast<DWORD>(error));
        return kNotOpen;
    }
    return static_cast<Handle>(s);
}

bool connectSucceeded(Handle socket) {
    int error = 0;
    int size = sizeof error;
    // SO_ERROR is also 0 while a connect is still pending, so the answer counts only after
    // waitSockets has reported the socket writable or failed.
    if (getsockopt(toSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return failed(static_cast<DWORD>(WSAGetLastError()));
    return error == 0 || failed(static_cast<DWORD>(error));
}

// Returns how many entries are ready, 0 on timeout, or -1 on failure. Winsock's select refuses
// three empty sets, so a `count` of 0 gives -1 and not a sleep.
int waitSockets(SocketWait* waits, std::size_t count, std::uint32_t timeoutMs) {
    fd_set readable, writable, failing;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failing);
    for (std::size_t i = 0; i < count && i < FD_SETSIZE; ++i) {
        const SOCKET s = toSocket(waits[i].socket);
        if (waits[i].forRead) FD_SET(s, &readable);
        if (waits[i].forWrite) FD_SET(s, &writable);
        // Winsock reports a failed non-blocking connect in the exception set, not as writable, so
        // each socket is watched there whatever the caller asked for.
        FD_SET(s, &failing);
    }
    // The remainder is turned into microseconds: 2500 ms becomes 2 s and 500000 µs.
    timeval wait{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000 * 1000)};
    const int n = select(0, &readable, &writable, &failing, &wait);
    if (n == SOCKET_ERROR) {
        failed(static_cast<DWORD>(WSAGetLastError()));
        return -1;
    }
    int ready = 0;
    for (std::size_t i = 0; i < count && i < FD_SETSIZE; ++i) {
        const SOCKET s = toSocket(waits[i].socket);
        waits[i].readable = FD_ISSET(s, &readable);
        waits[i].writable = FD_ISSET(s, &writable);
        waits[i].failed = FD_ISSET(s, &failing);
        // Counts each entry once, where select's own result counts a socket that is both readable
        // and writable twice.
        ready += waits[i].readable || waits[i].writable || waits[i].failed;
    }
    return ready;
}

int chunk(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

SocketResult sendSome(Handle socket, const std::uint8_t* data, std::size_t size, std::size_t* count) {
    *count = 0;
    const int n = send(toSocket(socket), reinterpret_cast<const char*>(data), chunk(size), 0);
    if (n > 0) {
        *count = static_cast<std::size_t>(n);
        return SocketResult::Done;
    }
    // Zero bytes sent is what an empty request gives; it is not an error, and Winsock's last error
    // would be stale then.
    if (n == 0 || WSAGetLastError() == WSAEWOULDBLOCK) return SocketResult::WouldBlock;
    failed(static_cast<DWORD>(WSAGetLastError()));
    return SocketResult::Failed;
}

SocketResult receiveSome(Handle socket, std::uint8_t* buffer, std::size_t capacity, std::size_t* count, bool peek) {
    *count = 0;
    const int n = recv(toSocket(socket), reinterpret_cast<char*>(buffer), chunk(capacity), peek ? MSG_PEEK : 0);
    if (n > 0) {
        *count = static_cast<std::size_t>(n);
        return SocketResult::Done;
    }
    // recv returns 0 both when the peer has closed its side and when no room was offered; only the
    // first means Closed.
    if (n == 0) return capacity == 0 ? SocketResult::WouldBlock : SocketResult::Closed;
    if (WSAGetLastError() == WSAEWOULDBLOCK) return SocketResult::WouldBlock;
    failed(static_cast<DWORD>(WSAGetLastError()));
    return SocketResult::Failed;
}

bool shutdownSend(Handle socket) {
    return shutdown(toSocket(socket), SD_SEND) == 0 || failed(static_cast<DWORD>(WSAGetLastError()));
}

// Winsock has no count of unacknowledged bytes to trust here: SIO_TCP_INFO
// is missing before Windows 10 1703 and under Wine (WSAEOPNOTSUPP), and it
// does not count bytes still waiting in the send buffer. The port logic
// then confirms delivery by the printer's answer to a status request.
bool unacknowledgedBytes(Handle, std::size_t*) { return failed(WSAEOPNOTSUPP); }

bool closeSocket(Handle socket, bool discard) {
    const SOCKET s = toSocket(socket);
    if (discard) {
        // Linger on with zero seconds makes closesocket reset the connection and drop unsent data.
        // Otherwise it returns at once and the system goes on sending what is queued.
        const linger reset{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    }
    const bool closed = closesocket(s) == 0 || failed(static_cast<DWORD>(WSAGetLastError()));
    // Balances the WSAStartup of startConnect, even when closesocket failed, and comes after the
    // error is read. Call closeSocket once per socket, or the count goes wrong.
    WSACleanup();
    return closed;
}

void abandonDevice(Handle handle) {
    // Fails harmlessly on a file or a USB device; the sharing ends with the
    // process.
    PurgeComm(toHandle(handle), PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
}

void abandonSocket(Handle socket) {
    const linger reset{1, 0};
    setsockopt(toSocket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
}

void sleepMs(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::int64_t clockMs() {
    // Split so that ticks x 1000 cannot overflow however long the machine runs.
    const std::int64_t ticks = counterNow() - loadedAt;
    // At 10000000 ticks a second, 25005000 ticks give 2 x 1000 + 5005000 x 1000 / 10000000 = 2500
    // ms, the fraction cut off.
    return ticks / ticksPerSecond * 1000 + ticks % ticksPerSecond * 1000 / ticksPerSecond;
}

void lockPortLock() { portLock().lock(); }
void unlockPortLock() { portLock().unlock(); }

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
    // `length` goes in as the room including the terminating null. A name that does not fit and an
    // index past the last subkey both come back as false.
    return checkReg(RegEnumKeyExA(toKey(key), index, name, &length, nullptr, nullptr, nullptr, nullptr));
}

bool queryValue(RegKey key, const char* valueName, std::uint8_t* buffer, std::size_t capacity, std::size_t* size) {
    DWORD length = clampToDword(capacity);
    // `*size` is in bytes and counts a terminating null only if one was stored, so text in
    // `buffer` need not be terminated. The value's type is not asked for.
    if (!checkReg(RegQueryValueExA(toKey(key), valueName, nullptr, nullptr, buffer, &length))) return false;
    *size = length;
    return true;
}

void closeKey(RegKey key) { RegCloseKey(toKey(key)); }

SystemError lastError() { return lastFailure; }

std::string errorText(std::uint32_t code) {
    char buffer[512] = {};
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed to
    // fill them.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // A code the system has no text for gives length 0, and so "system error 12345" for 12345.
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

}  // namespace tessvik::platform
