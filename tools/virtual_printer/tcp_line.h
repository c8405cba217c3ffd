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

    // --tcp-vanish: a printer switched off or unplugged just after a status
    // exchange. Once a status request was answered on a connection, the next
    // chunk that starts with print data (not with DLE or GS) is not taken:
    // the printer reads nothing more and resets the connection (RST)
    // kVanishResetMs later. Once: the first connection it happens on; or on
    // every connection. The listener gets the smallest receive buffer, so a
    // job of a few KiB is not acknowledged whole before the reset.
    enum class Vanish { Never, Once, Always };
    // The listener gets the smallest receive buffer the system allows, so a printer
    // that stops reading shuts its window after about 1 KiB, not after the default
    // buffer of some 100 KiB (accepted clients inherit it). Takes effect at the next
    // listen.
    void smallWindow(bool on) { smallWindow_ = on; }
    static constexpr std::int64_t kVanishResetMs = 200;
    void vanish(Vanish mode) { vanish_ = mode; }
    // A status request was answered on the current connection.
    void statusAnswered() { armed_ = true; }
    // Whether this chunk makes the printer vanish (it is then not taken);
    // `nowMs` starts the wait for the reset.
    bool vanishesOn(const std::uint8_t* data, std::size_t n, std::int64_t nowMs);
    // The printer has stopped reading the client and resets it at resetAtMs().
    bool stalled() const { return resetAt_.has_value(); }
    std::int64_t resetAtMs() const { return resetAt_.value_or(0); }
    // Resets the client (SO_LINGER 0, close): the host sees ECONNRESET.
    void resetClient();

private:
    int listenFd_ = -1;
    int clientFd_ = -1;
    std::uint16_t port_ = 0;
    std::size_t clientBytes_ = 0;
    std::optional<std::size_t> dropAfter_;
    Vanish vanish_ = Vanish::Never;
    bool smallWindow_ = false;
    bool armed_ = false;
    std::optional<std::int64_t> resetAt_;
};

}  // namespace vp
