// The operating-system seam of the port library.
//
// Everything the port logic asks of the operating system goes through the
// free functions declared here. Exactly one implementation is linked into each
// target: win32.cpp (Tessvik.dll), posix.cpp (libTessvik.so on Linux, real
// device nodes such as ptys) or the fake in tests/unit (virtual clock, scripted
// devices, a record of every call). The port logic never includes an OS header.
//
// The backends hold none of the port logic's rules, so that it can be
// tested on the fake. win32.cpp translates each call into the matching
// system call and reports its outcome. posix.cpp does the same where POSIX
// has such a call, and elsewhere gives its handles the Win32 driver's
// behaviour that the functions below describe (posix.cpp's head says how:
// serial timeouts kept per handle and applied by its own reads and writes,
// the settings record mapped onto termios, the registry answered from udev). For network connections the seam offers
// single socket calls (resolve, start a connect, wait, send, receive, shut
// down, the unacknowledged count, close), and the rules built on them
// (connect attempts, timeouts, the peer gone, delivery) are port logic
// (network_connect, network_stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessvik::platform {

// An open device. The value kNotOpen is what a failed open returns.
using Handle = std::intptr_t;
inline constexpr Handle kNotOpen = -1;

// How a device is opened. Both open an existing device for reading and
// writing; they differ in sharing and attributes.
enum class OpenMode {
    Exclusive,   // no sharing, no flags
    SharedRead,  // FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL
};

// Serial timeouts in milliseconds (the Win32 COMMTIMEOUTS fields).
struct Timeouts {
    std::uint32_t readInterval;
    std::uint32_t readTotalMultiplier;
    std::uint32_t readTotalConstant;
    std::uint32_t writeTotalMultiplier;
    std::uint32_t writeTotalConstant;
};

// The serial line settings record. The named fields are the ones the library
// changes (with Win32 DCB meanings and values). `native` carries the backend's
// whole record as read, so that a write-back preserves every field the library
// does not name.
struct LineSettings {
    std::uint32_t baudRate = 0;
    std::uint8_t byteSize = 0;
    std::uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
    bool outxCtsFlow = false;
    bool outxDsrFlow = false;
    std::uint8_t dtrControl = 0;  // 0 disable, 1 enable, 2 handshake
    bool dsrSensitivity = false;
    bool outX = false;
    bool inX = false;
    std::uint8_t rtsControl = 0;  // 0 disable, 1 enable, 2 handshake, 3 toggle
    alignas(8) unsigned char native[96] = {};
};

// Opens the device `name` (a NUL-terminated byte string, passed on as it
// stands) with OPEN_EXISTING. Returns the handle or kNotOpen. It does not wait
// for the device (POSIX: not for a carrier either). On POSIX only a character
// device that is no memory device opens: a regular file, a directory, a FIFO,
// /dev/null and the like fail (ENODEV) with nothing written to them.
Handle openDevice(const char* name, OpenMode mode);

// Closes a handle. Returns the system's success flag; closing kNotOpen is
// passed to the system like any other value. It does not wait for output
// still queued: the caller lets it drain first (outputQueued, discardOutput).
// A close that failed may still have released the handle
// (closeReleasesOnFailure).
bool closeDevice(Handle handle);

// Whether a handle whose close reported failure is gone all the same. POSIX:
// yes, close() releases the descriptor whatever it returns, so a second close
// could close a descriptor someone opened since. Win32: no, a failed
// CloseHandle leaves the handle as it was.
bool closeReleasesOnFailure();

// Bytes written to a serial device and not sent yet (TIOCOUTQ; the cbOutQue
// of ClearCommError). False when the device cannot tell (no serial port).
bool outputQueued(Handle handle, std::size_t* count);

// Throws away the bytes written and not sent yet (TCOFLUSH; PurgeComm with
// PURGE_TXABORT | PURGE_TXCLEAR).
bool discardOutput(Handle handle);

// Synchronous write of `size` bytes to a device. Returns the success flag; `*written`
// receives the count the system reports (0 on failure). On a serial port the
// write ends at its timeout, so success can come with a short count. With
// write timeouts it returns within them whatever the device does (POSIX: the
// backend keeps them itself, and a printer node that is no tty has the job
// once its last transfer ended; one that hangs up first fails the write,
// with that transfer not counted); another thread closing the handle meanwhile
// does not make it fail.
bool writeDevice(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written);

// Synchronous read of up to `capacity` bytes, ending within the device's
// timeouts. Returns the success flag; `*got` receives the count (0 on failure).
bool readDevice(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got);

// Discards bytes received and not yet read (PURGE_RXCLEAR).
bool purgeInput(Handle handle);

// Applies serial timeouts (SetCommTimeouts).
bool applyTimeouts(Handle handle, const Timeouts& timeouts);

// Reads the line settings (GetCommState); false when the handle is no serial
// port or not open.
bool getLineSettings(Handle handle, LineSettings* settings);

// Writes the line settings (SetCommState) built on a record from
// getLineSettings; false when the system refuses the record.
bool setLineSettings(Handle handle, const LineSettings& settings);

// ---- network connections (Winsock, BSD sockets): one system call each.
// A socket is a Handle too; the slot that holds it knows it is one
// (port_slots.h), and the port logic never passes one to the device
// functions above, nor a device to these. Every socket is non-blocking.

// One address a host name resolved to, as the system's socket address.
struct SocketAddress {
    alignas(8) std::uint8_t bytes[128] = {};
    std::uint32_t size = 0;
};

// getaddrinfo(host, port) for TCP: the addresses in the resolver's order.
// False when the name does not resolve (or the resolver fails); lastError
// then holds the resolver's error.
bool resolveHost(const char* host, std::uint16_t port, std::vector<SocketAddress>* addresses);

// socket() (non-blocking, TCP_NODELAY) and connect() to `address`. Returns
// the socket, its connect under way or done, or kNotOpen when the connect
// failed at once (refused, no route; lastError says).
Handle startConnect(const SocketAddress& address);

// Whether the connect of a socket that waitSockets reported writable or
// failed succeeded (SO_ERROR is 0); when not, lastError holds SO_ERROR.
bool connectSucceeded(Handle socket);

// One socket and what to wait for; the wait fills in what happened.
struct SocketWait {
    Handle socket = kNotOpen;
    bool forRead = false;
    bool forWrite = false;
    bool readable = false;  // data, the peer's end of stream, or an error to report
    bool writable = false;
    bool failed = false;    // an error or hang-up is pending on it
};

// poll/select over `count` sockets for up to `timeoutMs`. Returns how many
// are ready (0: the time passed), -1 when the wait itself failed.
int waitSockets(SocketWait* waits, std::size_t count, std::uint32_t timeoutMs);

enum class SocketResult {
    Done,        // `*count` bytes moved (more than 0)
    WouldBlock,  // nothing can move now
    Closed,      // receive only: the peer ended its stream (orderly close)
    Failed,      // the connection broke (reset, timed out, ...); lastError says
};

// One send() of up to `size` bytes (no SIGPIPE).
SocketResult sendSome(Handle socket, const std::uint8_t* data, std::size_t size, std::size_t* count);

// One recv() of up to `capacity` bytes; `peek` leaves them to be received.
SocketResult receiveSome(Handle socket, std::uint8_t* buffer, std::size_t capacity, std::size_t* count, bool peek);

// shutdown(SHUT_WR / SD_SEND): no more data will be sent; what was sent is
// still delivered.
bool shutdownSend(Handle socket);

// Bytes sent on the socket that the peer has not acknowledged yet (Linux:
// SIOCOUTQ, which also counts bytes not yet sent). False when the system
// cannot tell.
bool unacknowledgedBytes(Handle socket, std::size_t* count);

// close()/closesocket(). With `discard`, bytes not yet delivered are thrown
// away and the peer is reset (SO_LINGER 0); without, the system goes on
// delivering them after the call.
bool closeSocket(Handle socket, bool discard);

// For a program about to end while a call may still use the handle
// (tessvik-probe's interrupt handling): lets go of it without closing it,
// so that nothing is closed or reused under that call and the end of the
// process closes it as a close would. A device's unsent output and unread
// input are thrown away (TCIOFLUSH; PurgeComm) and a claim this process made
// on a tty is given up (TIOCNXCL); a socket is set to be reset (SO_LINGER 0),
// not ended in order, which the printer would take for the end of the job.
void abandonDevice(Handle handle);
void abandonSocket(Handle socket);

// Waits `milliseconds` (Sleep).
void sleepMs(std::uint32_t milliseconds);

// Milliseconds since the library started, on a monotonic 64-bit clock
// (QueryPerformanceCounter; CLOCK_MONOTONIC): it never wraps and a change of
// the wall clock does not move it. Every deadline is measured on it.
std::int64_t clockMs();

// The library's one re-entrant lock (fair_lock.h over the system's own mutex
// and condition variable). Exists for the whole library lifetime; a thread
// holding it may take it again; it is handed over in the order its takers
// came, so a thread that gives it up queues behind those already waiting.
void lockPortLock();
void unlockPortLock();

// Registry, read only. Keys are opened one level at a time from
// kLocalMachine with KEY_READ; every key opened must be closed with
// closeKey exactly once.
using RegKey = std::intptr_t;
inline constexpr RegKey kLocalMachine = -2;

// RegOpenKeyExA(parent, subKey, 0, KEY_READ). Returns false when the key
// does not exist or cannot be opened; `*key` is then unchanged.
bool openKey(RegKey parent, const char* subKey, RegKey* key);

// RegQueryInfoKeyA, number of subkeys only.
bool subkeyCount(RegKey key, std::uint32_t* count);

// RegEnumKeyExA by index: the subkey's name, NUL-terminated, into `name` of
// `capacity` bytes. False when there is no such subkey or it does not fit.
bool enumSubkey(RegKey key, std::uint32_t index, char* name, std::size_t capacity);

// RegQueryValueExA: the raw bytes of value `valueName`, at most `capacity`
// of them, into `buffer`; `*size` receives the count stored. The registry
// type is not examined. False when the value is missing or does not fit.
bool queryValue(RegKey key, const char* valueName, std::uint8_t* buffer, std::size_t capacity,
                std::size_t* size);

// RegCloseKey.
void closeKey(RegKey key);

// What a failed operation's system error means to a person at the till.
enum class ErrorKind {
    None,          // nothing has failed on this thread yet
    NotFound,      // no such device, port or key (ERROR_FILE_NOT_FOUND, ENOENT, ENXIO, ...)
    InUse,         // another program holds it (ERROR_SHARING_VIOLATION, EBUSY)
    AccessDenied,  // ERROR_ACCESS_DENIED (also a COM port another program holds), EACCES
    Other,
};

struct SystemError {
    std::uint32_t code = 0;  // GetLastError() or errno as the failing call left it; 0: none
    ErrorKind kind = ErrorKind::None;
};

// The system's error for the last operation of this seam that failed on the
// calling thread, kept until another one fails (operations that succeed leave
// it alone). The port logic never reads it: the natives report no reasons.
// It is there for the probe, to say why an open failed.
SystemError lastError();

// The system's own words for an error code (FormatMessageA, strerror), one
// line without a trailing line break.
std::string errorText(std::uint32_t code);

}  // namespace tessvik::platform
