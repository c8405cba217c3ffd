// One port, opened and used through the library's own port logic, exactly as
// the host's natives do; closed when the session ends (also on Ctrl-C).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network_connect.h"
#include "options.h"
#include "port_slots.h"
#include "report.h"

namespace probe {

struct Poll {
    bool answered = false;            // the host's callback got a reply
    bool zeroFirst = false;           // a reply came whose first byte is 0: the library hands it to nobody
    std::vector<std::uint8_t> bytes;  // the reply (handed on, or with the 0 first)
    // A network printer: the connection was gone and a new one could not be
    // made (`lost` says why); not only "no answer".
    bool network = false;
    bool disconnected = false;
    std::string lost;
    // A network printer: how long after the request its first answer came.
    std::optional<long long> answeredAfterMs;
    // No answer within the poll: a look of the probe's own found that the
    // printer answers this long after the request (a slow printer, not a
    // wrong rate or cable).
    std::optional<long long> slowAnswerMs;
    // No answer, and the probe's own request found the device failing: a
    // write or read that fails (not one that times out), as a device that
    // went away does. `goneHow` says what failed ("its read failed").
    bool deviceGone = false;
    std::string goneHow;
    tessvik::platform::SystemError deviceError;
};

class Session {
public:
    // `putBackOnClose`: close() puts back the line settings the port had
    // before the open (info and watch leave a port as they found it); after
    // an interrupt every command does.
    Session(const PortName& port, bool putBackOnClose) : port_(port), putBackOnClose_(putBackOnClose) {}
    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens as the natives do (openCOMDevice, openLPTDevice, openUSBDevice),
    // which runs the identity query. Then applies the serial options through
    // the natives' setting functions and, when there were any, asks for the
    // identity again at the rate now set. Nullopt when it worked.
    std::optional<Failure> open(const SerialOptions& serial, json* applied);

    tessvik::PortKind kind() const;
    std::string serialReply() const;
    std::string firmwareReply() const;

    // One status poll as readXXXData runs it (200 ms pause, request, 50 ms, read).
    // `lookForSlow`: a poll that got no answer is followed by the probe's own
    // request and a longer wait (up to kSlowLookMs), to tell a slow printer
    // from a silent one.
    enum class SlowLook { No, Yes };
    Poll poll(SlowLook look = SlowLook::No);

    // The library's write; true when every byte went out.
    bool write(const std::vector<std::uint8_t>& data);

    // What the library's account of a network connection knows beyond the
    // job's confirmation: bytes that answered nothing (the printer sent them
    // when nothing was asked, on its own), and whether the system counts the
    // bytes the printer's stack acknowledged. `network` is false when the
    // slot holds no connection.
    struct ConnectionFacts {
        bool network = false;
        bool acknowledgementsCounted = false;
        std::uint64_t bytesOnItsOwn = 0;
    };
    ConnectionFacts connectionFacts() const;
    // Waits `ms` with nothing asked (ending early on Ctrl-C), then takes what
    // a network printer sent meanwhile into the library's account.
    void lookForBytesOnItsOwn(long long ms);

    // Closes the slot at once (the host's serial close waits two seconds for
    // its own reopen; the probe is about to exit). After an interrupt, what
    // was not yet sent is discarded first. Returns whether the settings found
    // at the open were put back.
    bool close();

private:
    // The probe's own status request after a poll without an answer: how
    // long after it an answer came, or none within kSlowLookMs. A device
    // whose write or read fails is marked gone in `*poll`.
    std::optional<long long> lookForSlowAnswer(Poll* poll);

    PortName port_;
    bool putBackOnClose_;
    bool open_ = false;
};

// How long the probe waits for a printer that did not answer a poll.
inline constexpr long long kSlowLookMs = 1500;

// Why the serial or parallel port `name` did not open, for people; a
// permission refused says what to do about that node (on Linux, the group it
// really belongs to).
std::string openFailureCause(const std::string& name, const tessvik::platform::SystemError& error);

// Why a connection to a network printer could not be made, for people.
Failure connectFailure(const PortName& port, const tessvik::ConnectOutcome& outcome);

// Why a USB printer could not be opened: the product is not installed, no
// instance has that location, or the instance there does not open.
Failure diagnoseUsb(const PortName& port);

}  // namespace probe
