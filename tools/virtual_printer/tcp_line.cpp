/*
 * Serves one loopback client at a time on non-blocking sockets and can imitate a printer that
 * drops or abandons a connection. Accepting a client resets the per-connection state, while the
 * port and the chosen misbehaviour outlast it. The functions that judge incoming bytes only decide
 * and keep count; closing or resetting the client is left to the caller.
 */
#include "tcp_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vp {

bool TcpLine::listen(std::uint16_t port, std::string& error) {
    stop();
    // The port first taken wins over the argument, so a replugged printer is found where it was.
    if (port_ != 0) port = port_;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Listening again after an unplug while the old connection lingers.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (vanish_ != Vanish::Never || smallWindow_) {
        // The smallest buffer the system allows (accepted clients inherit it).
        const int smallest = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = "listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    port_ = ntohs(address.sin_port);
    return true;
}

void TcpLine::stop() {
    closeClient();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

bool TcpLine::accept() {
    if (listenFd_ < 0 || clientFd_ >= 0) return false;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    clientFd_ = fd;
    clientBytes_ = 0;
    armed_ = false;
    resetAt_.reset();
    return true;
}

void TcpLine::closeClient() {
    if (clientFd_ >= 0) ::close(clientFd_);
    clientFd_ = -1;
    armed_ = false;
    resetAt_.reset();
}

bool TcpLine::vanishesOn(const std::uint8_t* data, std::size_t n, std::int64_t nowMs) {
    // Only the first byte counts: a chunk 1B 40 triggers it, 10 04 01 does not.
    if (vanish_ == Vanish::Never || !armed_ || n == 0 || data[0] == 0x10 || data[0] == 0x1D) return false;
    if (vanish_ == Vanish::Once) vanish_ = Vanish::Never;
    resetAt_ = nowMs + kVanishResetMs;
    return true;
}

void TcpLine::resetClient() {
    if (clientFd_ >= 0) {
        // Must be set before the close, which then discards unsent data and sends RST instead of
        // FIN.
        const linger reset{1, 0};
        ::setsockopt(clientFd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    closeClient();
}

// With a limit of 100 and 90 bytes taken, a read of 30 yields 10 and sets `*drop`; the limit is
// then cleared, so later connections are spared.
std::size_t TcpLine::takeable(std::size_t n, bool* drop) {
    *drop = dropAfter_ && clientBytes_ + n >= *dropAfter_;
    if (*drop) {
        n = *dropAfter_ - clientBytes_;
        dropAfter_.reset();
    }
    clientBytes_ += n;
    return n;
}

}  // namespace vp
