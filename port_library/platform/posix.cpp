// The host backend: the seam over POSIX device nodes (ptys, /dev/ttyUSB0,
// /dev/usb/lp0) so the library runs in a Linux JVM. It behaves as the Win32
// driver does where the port logic can tell: serial timeouts are applied by
// the read and write themselves, a handle without timeouts waits for the whole
// count, a write that times out reports success with a short count, and the
// line settings record maps onto termios. Sockets are plain shims: the port
// logic builds the connection's rules on them.
//
// No call waits beyond its bound in the kernel: poll() saying writable does
// not bound a write(2) larger than the room left, so writes are non-blocking;
// a blocking open of a tty waits for its carrier, so opens are non-blocking;
// a close waits for the driver's drain, so the port logic drains first
// (outputQueued, discardOutput).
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
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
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

#include "fair_lock.h"
#include "posix_claim.h"
#include "posix_errors.h"
#include "posix_node.h"
#include "std_lock_primitives.h"
#include "stream_timeouts.h"
#include "udev_registry.h"

namespace tessvik::platform {

namespace {

// CLOCK_MONOTONIC in milliseconds (clockMs counts them from the library's
// load).
std::int64_t monotonicMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
const std::int64_t processStart = monotonicMs();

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

// Waits until fd is ready for `events` or `deadline` passes. Returns false
// when it passed (or the wait itself failed); true when ready, and on an
// error or hang-up, for the call that follows to report it.
// What poll() reported for `fd` once one of `events`, an error or a hang-up
// came; 0 when `deadline` passed first or poll() failed.
short waitEvents(int fd, short events, Until deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(msLeft(deadline)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) {
            if (reached(deadline)) return 0;
            continue;  // a wait with no limit is made of long waits
        }
        return p.revents;
    }
}

constexpr short kHangUpEvents = POLLERR | POLLHUP | POLLNVAL;

bool waitReady(int fd, short events, Until deadline) {
    // An error or a hang-up too: the call after it reports it.
    return (waitEvents(fd, events, deadline) & (events | kHangUpEvents)) != 0;
}

// How often a write that waits for room tries again.
constexpr std::int64_t kRoomCheckMs = 50;

// A pause of up to `ms` that ends at `deadline`.
void pauseUntil(Until deadline, std::int64_t ms) {
    ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(ms, msLeft(deadline))));
}

// A write's wait for room, woken when the driver wakes its writers, as it
// wakes a blocking write(2). poll() cannot wait for that: a pty says writable
// while it still refuses the bytes (it frees room in steps), so a poll-based
// loop either spins or pauses at every refill. An edge-triggered epoll entry
// instead reports each wake-up of the driver's write queue once, and one
// that came between the refused write and the wait is kept for the wait, so
// none is lost. Made at the first refused write: a write that fits at once
// costs nothing more.
class RoomWait {
public:
    explicit RoomWait(int fd) : fd_(fd) {}
    ~RoomWait() {
        if (epoll_ >= 0) ::close(epoll_);
    }
    RoomWait(const RoomWait&) = delete;
    RoomWait& operator=(const RoomWait&) = delete;

    // Waits until the driver wakes its writers or `until` passes.
    void wait(Until until) {
        if (epoll_ < 0 && !failed_) {
            epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
            epoll_event watch{};
            watch.events = EPOLLOUT | EPOLLET;
            if (epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &watch) != 0) {
                ::close(epoll_);
                epoll_ = -1;
            }
            failed_ = epoll_ < 0;
        }
        if (epoll_ < 0) {
            // No epoll for this descriptor (out of descriptors): look again
            // after a short pause, as often as room may come.
            pauseUntil(until, kRoomCheckMs / 10);
            return;
        }
        epoll_event woken{};
        ::epoll_wait(epoll_, &woken, 1, static_cast<int>(msLeft(until)));  // EINTR: the write looks again
    }

private:
    int fd_;
    int epoll_ = -1;
    bool failed_ = false;
};

// A descriptor of one call's own for the device behind `fd`, in non-blocking
// mode for the call's length. Another thread closing `fd` meanwhile (the
// probe's interrupt handling does) neither makes the call fail half way nor
// sends its bytes to a descriptor opened since under the same number. The
// mode belongs to the open file, which only the library uses: it is put back
// before the call returns.
class CallDescriptor {
public:
    explicit CallDescriptor(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
        if (fd_ < 0) return;
        flags_ = ::fcntl(fd_, F_GETFL);
        if (flags_ < 0 || ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK) != 0) {
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~CallDescriptor() {
        if (fd_ < 0) return;
        const int saved = errno;
        ::fcntl(fd_, F_SETFL, flags_);
        ::close(fd_);
        errno = saved;
    }
    CallDescriptor(const CallDescriptor&) = delete;
    CallDescriptor& operator=(const CallDescriptor&) = delete;

    int fd() const { return fd_; }
    // The errno of a descriptor that could not be made.
    int error() const { return error_ ? error_ : errno; }

private:
    int fd_;
    int flags_ = 0;
    int error_ = 0;
};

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

}  // namespace

Handle openDevice(const char* name, OpenMode mode) {
    const std::optional<std::string> usbNode = udev::usbPrinterNode(name);
    if (usbNode && usbNode->empty()) {
        failed(ENOENT);  // no printer at that port now
        return kNotOpen;
    }
    const char* path = usbNode ? usbNode->c_str() : name;
    // Only a port is opened: a write to a regular file, /dev/null or a FIFO
    // "succeeds" and no printer gets it. Checked before the open too: opening
    // a FIFO would already let its waiting reader or writer through.
    struct stat st {};
    if (::stat(path, &st) == 0 && nodeKind(st) != NodeKind::Port) {
        failed(ENODEV);
        return kNotOpen;
    }
    // Non-blocking: a tty whose carrier is down (CLOCAL cleared) holds a
    // blocking open until it comes up. Cleared again once open, as serial
    // programs do; the reads and writes keep their bounds themselves.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        failed(errno);
        return kNotOpen;
    }
    // What opened is what was checked (the path may have changed since).
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (nodeKind(st) != NodeKind::Port) {
        error = ENODEV;
    } else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        failed(error);
        return kNotOpen;
    }
    HandleState state;
    if (::isatty(fd)) {
        // A tty another program claimed is busy, as a port another program
        // holds is on Windows; also to root, whom the kernel lets past a
        // TIOCEXCL: a support person running as root must not take the
        // till's replies, nor end its claim on close. The claim an exclusive
        // open makes is this open file's (posix_claim.h).
        int claimed = 0;
        bool busy = ::ioctl(fd, TIOCGEXCL, &claimed) == 0 && claimed;
        if (!busy && mode == OpenMode::Exclusive) {
            busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            // TIOCEXCL besides, where it ends with this port's last close.
            if (!busy && !isPtySlave(st)) state.exclusiveTty = ::ioctl(fd, TIOCEXCL) == 0;
        } else if (!busy) {
            busy = ttyClaimedElsewhere(fd);
        }
        if (busy) {
            ::close(fd);
            failed(EBUSY);
            return kNotOpen;
        }
        makeTransparent(fd);
    }
    updateState(fd, state);
    return fd;
}

bool closeDevice(Handle handle) {
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    // The tty may outlive this fd: give up the exclusive claim, as a Windows
    // handle's sharing ends with the handle (the flock goes with the close).
    // Only a claim this descriptor made: one it found is refused at open.
    if (stateOf(fd).exclusiveTty) ::ioctl(fd, TIOCNXCL);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        handleStates.erase(fd);
    }
    return ::close(fd) == 0 || failed(errno);
}

bool closeReleasesOnFailure() { return true; }

bool outputQueued(Handle handle, std::size_t* count) {
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    if (!::isatty(fd)) return failed(ENOTTY);
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return failed(errno);
    *count = queued < 0 ? 0 : static_cast<std::size_t>(queued);
    return true;
}

bool discardOutput(Handle handle) {
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    return ::tcflush(fd, TCOFLUSH) == 0 || failed(errno);
}

bool writeDevice(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    *written = 0;
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    const HandleState state = stateOf(fd);
    const Until deadline = writeDeadline(state.timeouts, size);
    const CallDescriptor own(fd);
    if (own.fd() < 0) return failed(own.error());
    if (size == 0) return ::write(own.fd(), data, 0) == 0 || failed(errno);
    // Each write takes what fits now; the rest waits for room until every
    // byte is taken or the timeout ends the write: then success with the
    // count taken, as WriteFile reports it.
    RoomWait room(own.fd());
    std::size_t lastTransfer = 0;
    while (*written < size) {
        const ssize_t n = ::write(own.fd(), data + *written, size - *written);
        if (n > 0) {
            lastTransfer = static_cast<std::size_t>(n);
            *written += lastTransfer;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return failed(errno);
        if (reached(deadline)) return true;
        // Room that comes is not always announced (a pty whose reader took a
        // little wakes no writer): look again at least every kRoomCheckMs.
        room.wait(earlier(deadline, untilAfter(kRoomCheckMs)));
    }
    // A printer node that is no tty (usblp) takes each write as a transfer
    // that is still under way when write(2) returns, and its close cancels a
    // transfer under way: the job is the printer's once the last one ended
    // (writable again), as a blocking write would have waited. One still under
    // way at the deadline ends the write as a timeout does. A node that hangs
    // up or fails meanwhile (its printer unplugged) took the last transfer
    // away with it: those bytes count as not taken, and no call after this
    // one would report it.
    if (!::isatty(own.fd()) && (waitEvents(own.fd(), POLLOUT, deadline) & kHangUpEvents)) {
        *written -= lastTransfer;
        return failed(EIO);
    }
    return true;
}

bool readDevice(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    *got = 0;
    const int fd = toFd(handle);
    if (fd < 0) return failed(EBADF);
    if (capacity == 0) return true;
    ReadDeadline deadline(stateOf(fd).timeouts, capacity);
    // Through a non-blocking descriptor of the call's own, as a write: poll()
    // saying readable does not bound the read(2) after it (another reader of
    // the tty may have taken the bytes meanwhile, and a parallel port's driver
    // may say readable with nothing to read).
    const CallDescriptor own(fd);
    if (own.fd() < 0) return failed(own.error());
    bool saidReady = false;
    while (*got < capacity) {
        const ssize_t n = ::read(own.fd(), buffer + *got, capacity - *got);
        if (n > 0) {
            *got += static_cast<std::size_t>(n);
            deadline.arrived();
            saidReady = false;
            continue;
        }
        if (n == 0) return *got > 0 || failed(EIO);  // end of file: no more will come
        if (errno != EAGAIN && errno != EINTR) {
            *got = 0;
            return failed(errno);
        }
        if (reached(deadline.until())) return true;
        // Said readable, nothing there: not again at once.
        if (saidReady) pauseUntil(deadline.until(), kRoomCheckMs / 10);
        saidReady = waitReady(own.fd(), POLLIN, deadline.until());
        if (!saidReady && reached(deadline.until())) return true;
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

void abandonDevice(Handle handle) {
    const int fd = toFd(handle);
    if (fd < 0 || !::isatty(fd)) return;
    ::tcflush(fd, TCIOFLUSH);
    // The claim belongs to the tty, which outlives this process when the
    // other end stays open (a pty).
    if (stateOf(fd).exclusiveTty) ::ioctl(fd, TIOCNXCL);
}

void abandonSocket(Handle socket) {
    const int fd = toFd(socket);
    if (fd < 0) return;
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void sleepMs(std::uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::int64_t clockMs() { return monotonicMs() - processStart; }

namespace {
// Never destroyed: a thread may still wait for it while the process ends
// (System.exit beside a poll), and destroying a condition variable that has
// a waiter blocks.
FairReentrantLock<StdLockPrimitives>& portLock() {
    static auto* lock = new FairReentrantLock<StdLockPrimitives>;
    return *lock;
}
}  // namespace

void lockPortLock() { portLock().lock(); }
void unlockPortLock() { portLock().unlock(); }

}  // namespace tessvik::platform
