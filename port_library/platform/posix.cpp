// The host backend: the seam over POSIX device nodes (ptys, /dev/ttyUSB0,
// /dev/usb/lp0) so the library runs in a Linux JVM. It behaves as the Win32
// driver does where the port logic can tell: serial timeouts are applied by
// the read and write themselves, a handle without timeouts waits for the whole
// count, a write that times out reports success with a short count, and the
// line settings record maps onto termios. Sockets are plain shims: the port
// logic builds the connection's rules on them.
//
// The registry questions of the USB lookup are answered from udev
// (udev_registry.cpp), and a USB device path the lookup made is opened
// through the node of the printer at that port.

#include "platform.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stream_timeouts.h"
#include "udev_registry.h"

namespace tessvik::platform {

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point processStart = Clock::now();

// Per-handle state the Win32 driver keeps and termios has no place for.
struct HandleState {
    bool exclusiveTty = false;  // TIOCEXCL set: it belongs to the tty, not the fd
    std::optional<Timeouts> timeouts;
    bool outxDsrFlow = false;
    std::uint8_t dtrControl = 1;  // DTR_CONTROL_ENABLE, as a new Win32 handle
    bool dsrSensitivity = false;
};

std::mutex stateMutex;
std::map<int, HandleState> handleStates;

HandleState stateOf(int fd) {
    std::lock_guard<std::mutex> lock(stateMutex);
    return handleStates[fd];
}

void updateState(int fd, const HandleState& state) {
    std::lock_guard<std::mutex> lock(stateMutex);
    handleStates[fd] = state;
}

int toFd(Handle handle) {
    return handle >= 0 && handle <= 0x7fffffff ? static_cast<int>(handle) : -1;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - processStart).count();
}

// Waits until fd is ready for `events` or the deadline (ms on nowMs, or
// nullopt for none) passes. Returns false on timeout or a hang-up with
// nothing to read.
bool waitReady(int fd, short events, std::optional<std::int64_t> deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) timeout = static_cast<int>(std::max<std::int64_t>(0, *deadline - nowMs()));
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (p.revents & events) return true;
        return p.revents & (POLLERR | POLLHUP | POLLNVAL) ? true : false;  // let the call report it
    }
}

// The device takes a terminal's special characters as plain bytes, as a
// Windows port does; line settings (rate, size, parity, flow) are left as the
// device has them.
void makeTransparent(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    termios raw = t;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (std::memcmp(&raw, &t, sizeof t) != 0) ::tcsetattr(fd, TCSANOW, &raw);
}

struct RateCode {
    std::uint32_t rate;
    speed_t code;
};
constexpr RateCode kRates[] = {{110, B110},       {300, B300},       {600, B600},     {1200, B1200},
                               {2400, B2400},     {4800, B4800},     {9600, B9600},   {19200, B19200},
                               {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
                               {460800, B460800}, {921600, B921600}};

std::optional<speed_t> speedCode(std::uint32_t rate) {
    for (const RateCode& r : kRates)
        if (r.rate == rate) return r.code;
    return std::nullopt;
}

std::uint32_t rateOf(speed_t code) {
    for (const RateCode& r : kRates)
        if (r.code == code) return r.rate;
    return 0;
}

static_assert(sizeof(termios) <= sizeof(LineSettings::native), "termios must fit the settings record");

thread_local SystemError lastFailure;

ErrorKind kindOf(int code) {
    switch (code) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return ErrorKind::NotFound;
        case EBUSY:
            return ErrorKind::InUse;
        case EACCES:
        case EPERM:
            return ErrorKind::AccessDenied;
        default:
            return ErrorKind::Other;
    }
}

// Keeps `code` (an errno value) as the calling thread's last failure; false
// for the caller to return.
bool failed(int code) {
    lastFailure = SystemError{static_cast<std::uint32_t>(code), kindOf(code)};
    return false;
}

}  // namespace

Handle openDevice(const char* name, OpenMode mode) {
    const std::optional<std::string> usbNode = udev::usbPrinterNode(name);
    if (usbNode && usbNode->empty()) {
        failed(ENOENT);  // no printer at that port now
        return kNotOpen;
    }
    const int fd = ::open(usbNode ? usbNode->c_str() : name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        failed(errno);
        return kNotOpen;
    }
    HandleState state;
    if (::isatty(fd)) {
        // A tty another descriptor claimed (TIOCEXCL) is busy, as a port
        // another program holds is on Windows. The kernel refuses the open
        // with EBUSY, but not to root: a support person running as root must
        // not take the till's replies, nor end its claim on close.
        int claimed = 0;
        if (::ioctl(fd, TIOCGEXCL, &claimed) == 0 && claimed) {
            ::close(fd);
            failed(EBUSY);
            return kNotOpen;
        }
        // Exclusive mode keeps other openers out; the claim is this
        // descriptor's to give up (closeDevice).
        if (mode == OpenMode::Exclusive) state.exclusiveTty = ::ioctl(fd, TIOCEXCL) == 0;
        makeTransparent(fd);
    }
    updateState(fd, state);
    return fd;
}

bool closeDevice(Handle handle) {
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    // The tty outlives this fd (the other end keeps it open): give up the
    // exclusive claim, as a Windows handle's sharing ends with the handle.
    // Only a claim this descriptor made: one it found is refused at open.
    if (stateOf(fd).exclusiveTty) ::ioctl(fd, TIOCNXCL);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        handleStates.erase(fd);
    }
    return ::close(fd) == 0 || failed(errno);
}

bool writeDevice(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    *written = 0;
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    const HandleState state = stateOf(fd);
    std::optional<std::int64_t> deadline;
    if (const std::optional<std::int64_t> limit = writeLimitMs(state.timeouts, size)) deadline = nowMs() + *limit;
    if (size == 0) return ::write(fd, data, 0) == 0 || failed(errno);
    // Partial writes go on until every byte is taken or the timeout ends the
    // write; then success with the count taken, as WriteFile reports it.
    while (*written < size) {
        if (!waitReady(fd, POLLOUT, deadline)) return true;
        const ssize_t n = ::write(fd, data + *written, size - *written);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return failed(errno);
        }
        *written += static_cast<std::size_t>(n);
    }
    return true;
}

bool readDevice(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    *got = 0;
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    if (capacity == 0) return true;
    const ReadLimit limit = readLimit(stateOf(fd).timeouts, capacity);
    std::optional<std::int64_t> total;
    if (limit.totalMs) total = nowMs() + *limit.totalMs;
    const std::uint32_t interval = limit.intervalMs;

    while (*got < capacity) {
        std::optional<std::int64_t> deadline = total;
        if (interval && *got > 0) {
            const std::int64_t gap = nowMs() + interval;
            deadline = deadline ? std::min(*deadline, gap) : gap;
        }
        if (!waitReady(fd, POLLIN, deadline)) return true;
        const ssize_t n = ::read(fd, buffer + *got, capacity - *got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *got = 0;
            return failed(errno);
        }
        if (n == 0) return *got > 0 || failed(EIO);  // end of file: no more will come
        *got += static_cast<std::size_t>(n);
    }
    return true;
}

bool purgeInput(Handle handle) {
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    return ::tcflush(fd, TCIFLUSH) == 0 || failed(errno);
}

bool applyTimeouts(Handle handle, const Timeouts& timeouts) {
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    HandleState state = stateOf(fd);
    state.timeouts = timeouts;
    updateState(fd, state);
    return true;
}

bool getLineSettings(Handle handle, LineSettings* settings) {
    const int fd = toFd(handle);
    termios t{};
    if (fd < 0) return failed(EBADF);
    if (::tcgetattr(fd, &t) != 0) return failed(errno);
    const HandleState state = stateOf(fd);

    *settings = LineSettings{};
    std::memcpy(settings->native, &t, sizeof t);
    settings->baudRate = rateOf(::cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
        case CS5: settings->byteSize = 5; break;
        case CS6: settings->byteSize = 6; break;
        case CS7: settings->byteSize = 7; break;
        default: settings->byteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB)) {
        settings->parity = 0;
    } else if (t.c_cflag & CMSPAR) {
        settings->parity = (t.c_cflag & PARODD) ? 3 : 4;
    } else {
        settings->parity = (t.c_cflag & PARODD) ? 1 : 2;
    }
    settings->stopBits = !(t.c_cflag & CSTOPB) ? 0 : settings->byteSize == 5 ? 1 : 2;
    settings->outxCtsFlow = t.c_cflag & CRTSCTS;
    settings->rtsControl = (t.c_cflag & CRTSCTS) ? 2 : 1;
    settings->outX = t.c_iflag & IXON;
    settings->inX = t.c_iflag & IXOFF;
    settings->outxDsrFlow = state.outxDsrFlow;
    settings->dtrControl = state.dtrControl;
    settings->dsrSensitivity = state.dsrSensitivity;
    return true;
}

bool setLineSettings(Handle handle, const LineSettings& settings) {
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    termios t{};
    std::memcpy(&t, settings.native, sizeof t);

    // What a Windows port refuses, or termios cannot say, is refused here.
    const std::optional<speed_t> speed = speedCode(settings.baudRate);
    if (!speed || settings.parity > 4 || settings.stopBits > 2) return failed(EINVAL);
    tcflag_t size = 0;
    switch (settings.byteSize) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default: return failed(EINVAL);
    }
    const bool oneAndHalf = settings.stopBits == 1;
    if (oneAndHalf != (settings.byteSize == 5 && settings.stopBits != 0)) return failed(EINVAL);

    ::cfsetispeed(&t, *speed);
    ::cfsetospeed(&t, *speed);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    switch (settings.parity) {
        case 1: t.c_cflag |= PARENB | PARODD; break;
        case 2: t.c_cflag |= PARENB; break;
        case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case 4: t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
    if (settings.stopBits != 0) t.c_cflag |= CSTOPB;
    // RTS/CTS is one flag in termios: on with CTS output flow or RTS handshake.
    if (settings.outxCtsFlow || settings.rtsControl == 2) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    if (settings.outX) t.c_iflag |= IXON;
    if (settings.inX) t.c_iflag |= IXOFF;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return failed(errno);

    HandleState state = stateOf(fd);
    state.outxDsrFlow = settings.outxDsrFlow;
    state.dtrControl = settings.dtrControl;
    state.dsrSensitivity = settings.dsrSensitivity;
    updateState(fd, state);
    return true;
}

// ---- sockets

bool resolveHost(const char* host, std::uint16_t port, std::vector<SocketAddress>* addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host, service.c_str(), &hints, &found);
    // errno has no "host not found": the nearest is "no such device or address".
    if (status != 0) return failed(status == EAI_SYSTEM ? errno : ENXIO);
    addresses->clear();
    for (const addrinfo* a = found; a; a = a->ai_next) {
        SocketAddress address;
        if (a->ai_addrlen > sizeof address.bytes) continue;
        std::memcpy(address.bytes, a->ai_addr, a->ai_addrlen);
        address.size = static_cast<std::uint32_t>(a->ai_addrlen);
        addresses->push_back(address);
    }
    ::freeaddrinfo(found);
    return !addresses->empty() || failed(ENXIO);
}

Handle startConnect(const SocketAddress& address) {
    const auto* target = reinterpret_cast<const sockaddr*>(address.bytes);
    const int fd = ::socket(target->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        failed(errno);
        return kNotOpen;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, target, address.size) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        failed(error);
        return kNotOpen;
    }
    return fd;
}

bool connectSucceeded(Handle socket) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(toFd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return failed(errno);
    return error == 0 || failed(error);
}

int waitSockets(SocketWait* waits, std::size_t count, std::uint32_t timeoutMs) {
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i)
        fds[i] = pollfd{toFd(waits[i].socket), static_cast<short>((waits[i].forRead ? POLLIN : 0) |
                                                                  (waits[i].forWrite ? POLLOUT : 0)), 0};
    const int n = ::poll(fds.data(), count, static_cast<int>(std::min<std::uint32_t>(timeoutMs, 0x7fffffff)));
    if (n < 0) return errno == EINTR ? 0 : (failed(errno), -1);
    for (std::size_t i = 0; i < count; ++i) {
        waits[i].readable = fds[i].revents & (POLLIN | POLLHUP | POLLERR);
        waits[i].writable = fds[i].revents & POLLOUT;
        waits[i].failed = fds[i].revents & (POLLERR | POLLHUP | POLLNVAL);
    }
    return n;
}

SocketResult sendSome(Handle socket, const std::uint8_t* data, std::size_t size, std::size_t* count) {
    *count = 0;
    const ssize_t n = ::send(toFd(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        *count = static_cast<std::size_t>(n);
        return SocketResult::Done;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return SocketResult::WouldBlock;
    failed(errno);
    return SocketResult::Failed;
}

SocketResult receiveSome(Handle socket, std::uint8_t* buffer, std::size_t capacity, std::size_t* count, bool peek) {
    *count = 0;
    const ssize_t n = ::recv(toFd(socket), buffer, capacity, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (n > 0) {
        *count = static_cast<std::size_t>(n);
        return SocketResult::Done;
    }
    if (n == 0) return capacity == 0 ? SocketResult::WouldBlock : SocketResult::Closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return SocketResult::WouldBlock;
    failed(errno);
    return SocketResult::Failed;
}

bool shutdownSend(Handle socket) { return ::shutdown(toFd(socket), SHUT_WR) == 0 || failed(errno); }

bool unacknowledgedBytes(Handle socket, std::size_t* count) {
    int queued = 0;
    if (::ioctl(toFd(socket), SIOCOUTQ, &queued) != 0) return failed(errno);
    *count = queued < 0 ? 0 : static_cast<std::size_t>(queued);
    return true;
}

bool closeSocket(Handle socket, bool discard) {
    const int fd = toFd(socket);
    if (fd < 0) return failed(EBADF);
    if (discard) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    return ::close(fd) == 0 || failed(errno);
}

void sleepMs(std::uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::int64_t clockMs() { return nowMs(); }

namespace {
std::recursive_mutex portLockMutex;
}

void lockPortLock() { portLockMutex.lock(); }
void unlockPortLock() { portLockMutex.unlock(); }

bool recordFailure(int code) { return failed(code); }

SystemError lastError() { return lastFailure; }

std::string errorText(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

}  // namespace tessvik::platform
