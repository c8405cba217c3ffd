// The printer's network side for --tcp: a listening socket on 127.0.0.1 and
// at most one client, as a network receipt printer serves one till at a time.
// Loopback only: the printer is for tests and the demo on this machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vp {

class TcpLine {
public:
    TcpLine() = default;
    TcpLine(const TcpLine&) = delete;
    TcpLine& operator=(const TcpLine&) = delete;
    ~TcpLine() { stop(); }

    // Listens on 127.0.0.1:port; port 0 takes a free one, and later listens
    // keep the port first taken. False with `error` when it cannot.
    bool listen(std::uint16_t port, std::string& error);
    // Switched off: the client and the listener closed (connects are refused).
    void stop();

    bool listening() const { return listenFd_ >= 0; }
    std::uint16_t port() const { return port_; }
    int listenFd() const { return listenFd_; }
    int clientFd() const { return clientFd_; }
    bool hasClient() const { return clientFd_ >= 0; }

    // Takes the waiting client (none is being served). False when none came.
    bool accept();
    void closeClient();

    // --tcp-drop: the first connection that has taken `bytes` bytes is closed
    // right there, once.
    void dropAfter(std::size_t bytes) { dropAfter_ = bytes; }
    // Of `n` bytes just read from the client, how many the printer takes;
    // `*drop` says the caller must close the client after taking them.
    std::size_t takeable(std::size_t n, bool* drop);

private:
    int listenFd_ = -1;
    int clientFd_ = -1;
    std::uint16_t port_ = 0;
    std::size_t clientBytes_ = 0;
    std::optional<std::size_t> dropAfter_;
};

}  // namespace vp
