/*
 * Drives one printer port through the library's port slots and turns what happens into results and
 * explanations for people. Opening registers the port with the interrupt handling first, then
 * opens the slot, applies the serial options and repeats the identity query; polling, writing and
 * closing then work on the slot of the same port kind. The slots are shared state, so code that
 * touches one directly holds the port lock. Whoever takes the held port back, the session or an
 * interrupt, is the one that closes it, which is why a failed open and a close both ask for it
 * first. The free functions build failure texts from the port's name and the error the system or
 * the connect reported.
 */
#include "session.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "device_io.h"
#include "interrupt.h"
#include "java_text.h"
#include "network_connect.h"
#include "network_name.h"
#include "port_io.h"
#include "port_open_close.h"
#include "print_writing.h"
#include "printer_commands.h"
#include "serial_settings.h"
#include "status_polling.h"
#include "system_ports.h"
#include "usb_lookup.h"

namespace probe {

using tessvik::PortKind;
namespace platform = tessvik::platform;

// A network printer has the form Com too, so it shares the Com slot with serial ports; code that
// must tell them apart looks at port_.network or at what the slot holds.
PortKind Session::kind() const {
    switch (port_.form) {
        case PortForm::Usb: return PortKind::Usb;
        case PortForm::Lpt: return PortKind::Lpt;
        case PortForm::Com: break;
    }
    return PortKind::Com;
}

// On a refused setting, `applied` keeps the entries written before it, so the caller can still see
// which settings took effect.
std::optional<Failure> Session::open(const SerialOptions& serial, json* applied) {
    const std::string what = "cannot open " + port_.shown;
    int opened = 0;
    // Checked before the port is held or opened, so this return has nothing to undo.
    if (port_.form == PortForm::Com && port_.name.size() > tessvik::kComNameLimit)
        return Failure{what,
                       port_.network
                           ? "the library takes network names of at most 31 characters, tcp: and :PORT included "
                             "(give the printer's IP address instead of its host name)"
                           : "the library takes serial port names of at most 31 characters (give a shorter path, "
                             "e.g. a symlink)",
                       std::nullopt};
    // Held from before the open: an interrupt during the open's identity
    // query closes what the open has opened. What the line had before is
    // what goes back (a tty's open makes it raw: a terminal given as PORT
    // must not stay so).
    platform::LineSettings before;
    // Stays false for USB, parallel and network ports, and when the settings could not be read;
    // the hold then starts without settings to put back.
    const bool saved =
        port_.form == PortForm::Com && !port_.network && lineSettingsBeforeOpen(port_.name, &before);
    holdPort(kind(), saved ? &before : nullptr);
    switch (port_.form) {
        case PortForm::Com:
            opened = tessvik::openComDevice(port_.name.c_str());
            break;
        case PortForm::Lpt: opened = tessvik::openLptDevice(port_.name.c_str()); break;
        case PortForm::Usb:
            // USB is found by product ID and location, not by a device name as the other two forms
            // are.
            opened = tessvik::findUsbPrinter(port_.productId.c_str(), port_.location.c_str());
            // A match in the lookup's last allowed attempt stays open but reports 0.
            if (!opened) {
                // The slot is closed even though the lookup reported failure, because it may still
                // hold the device; left open, it would outlive this failed open, since open_ is
                // still false and close() would do nothing.
                tessvik::PortLockGuard lock;
                tessvik::closeSlot(PortKind::Usb);
            }
            break;
    }
    if (!opened) {
        // The saved settings are of no use here, but the call must be made: it ends the hold, and
        // false tells that an interrupt already took the port. That case is reported as
        // interrupted, not as a fault of the port.
        platform::LineSettings unused;
        bool none;
        if (!takePortBack(&unused, &none)) return Failure{what, "interrupted", std::nullopt, "interrupted"};
        // USB needs no error from here: diagnoseUsb walks the instances again and reads the error
        // of each attempt itself.
        if (port_.form == PortForm::Usb) return diagnoseUsb(port_);
        // Copied at once, before the code that words the failure makes calls of its own that could
        // replace the last error.
        const platform::SystemError error = platform::lastError();
        if (port_.network) return withCode(connectFailure(port_, tessvik::lastConnectOutcome()), "cannot-connect");
        return Failure{what, openFailureCause(port_.name, error), error};
    }
    // Set before the options are applied: when a setting is refused, open() returns a Failure but
    // the session counts as open, so close() or the destructor still releases the slot and can put
    // the settings back.
    open_ = true;
    if (!serial.any()) return std::nullopt;

    // Where the open changes nothing (Windows), what the options change is
    // read after it.
    if (!saved) {
        // Holding the port a second time adds the settings just read, so that close() or an
        // interrupt has something to put back. It must come before the first setter below, or the
        // changed settings would be saved as the old ones.
        tessvik::PortLockGuard lock;
        if (tessvik::io::getLineSettings(tessvik::portSlot(PortKind::Com), &before))
            holdPort(PortKind::Com, &before);
    }

    // Rate first: it resets the framing to 8N1.
    const auto refused = [&](const std::string& setting) {
        // The last error is read when this lambda runs, so it has to be called directly after the
        // setter that failed.
        return Failure{"cannot set " + setting + " on " + port_.shown,
                       "the port driver refused the setting (not supported by this port)", platform::lastError(),
                       "setting-refused"};
    };
    if (serial.baud) {
        // The result is the rate really set, with 0 for failure. If 12345 is asked for and the
        // library does not know it, 19200 comes back: "baud" becomes 19200 and the note says "the
        // library sets 19200 for 12345".
        const int rate = tessvik::setBaudRate(*serial.baud);
        if (rate == 0) return refused("the rate " + std::to_string(*serial.baud));
        (*applied)["baud"] = rate;
        // The library replaces rates it does not know by 19200.
        if (rate != *serial.baud) (*applied)["baud_note"] = "the library sets " + std::to_string(rate) + " for " +
                                                            std::to_string(*serial.baud);
    }
    // The rest as the options name them (serialJson's names and values).
    const json asked = serialJson(serial);
    // An option that was not given is skipped altogether: the port keeps what it has, and
    // `applied` gets no entry for it.
    if (serial.parity) {
        if (!tessvik::setParity(*serial.parity)) return refused("the parity");
        (*applied)["parity"] = asked["parity"];
    }
    if (serial.dataBits) {
        if (!tessvik::setDataBit(*serial.dataBits)) return refused("the data bits");
        (*applied)["data_bits"] = asked["data_bits"];
    }
    if (serial.stopBits) {
        if (!tessvik::setStopBit(*serial.stopBits)) return refused("the stop bits");
        (*applied)["stop_bits"] = asked["stop_bits"];
    }
    if (serial.flow) {
        // "none" goes to the library like the other values, and a failure counts as a refusal;
        // only the text reported for it differs.
        if (!tessvik::setFlowControl(*serial.flow)) return refused("the flow control");
        // The library has no mode that turns flow control off.
        (*applied)["flow"] = *serial.flow == "none" ? "as it was (the library sets hardware or xon/xoff only)"
                                                    : *serial.flow;
    }
    // The replies from the open were received at the old settings and may be empty or garbled.
    // This second query comes after the last setter so that it runs with the complete new framing.
    tessvik::PortLockGuard lock;
    tessvik::queryIdentity(tessvik::portSlot(PortKind::Com));
    return std::nullopt;
}

// Without a connection in the slot the defaults are returned. An acknowledgement count the library
// has not determined is reported as not counted.
Session::ConnectionFacts Session::connectionFacts() const {
    ConnectionFacts facts;
    tessvik::PortLockGuard lock;
    const tessvik::PortSlot& slot = tessvik::portSlot(kind());
    if (slot.holds != tessvik::Holding::Connection) return facts;
    facts.network = true;
    facts.acknowledgementsCounted = slot.connection.counted.value_or(false);
    facts.bytesOnItsOwn = slot.connection.account.unplaced;
    return facts;
}

// The lock is not held while waiting, only for the purge afterwards. With `ms` at 0 or below there
// is no wait and the purge runs at once. An interrupt ends the wait but not the function, so the
// slot is checked again in case the connection has gone.
void Session::lookForBytesOnItsOwn(long long ms) {
    if (!port_.network) return;
    const std::int64_t end = platform::clockMs() + ms;
    while (!interrupted() && platform::clockMs() < end)
        platform::sleepMs(static_cast<std::uint32_t>(std::min<std::int64_t>(50, end - platform::clockMs())));
    tessvik::PortLockGuard lock;
    tessvik::PortSlot& slot = tessvik::portSlot(kind());
    if (slot.holds == tessvik::Holding::Connection) tessvik::io::purgeInput(slot);
}

std::string Session::serialReply() const { return tessvik::replyBytes(tessvik::copyIdentityReplies().serialReply); }
std::string Session::firmwareReply() const { return tessvik::replyBytes(tessvik::copyIdentityReplies().firmwareReply); }

// The advice about access is given only when there is some for this node; otherwise, and for other
// kinds of error, the general text for the error kind is used.
std::string openFailureCause(const std::string& name, const platform::SystemError& error) {
    if (error.kind == platform::ErrorKind::AccessDenied) {
        const std::string fix = accessFix(name);
        if (!fix.empty()) return "permission denied: this user may not open " + name + ": " + fix;
    }
    return openFailureCause(error.kind, kThisSystem);
}

// Depends only on its arguments, so it serves a failed open as well as a connection lost during a
// poll.
Failure connectFailure(const PortName& port, const tessvik::ConnectOutcome& outcome) {
    const std::string what = "cannot connect to " + port.shown;
    // An outcome with neither a kind nor a code carries no system error, so none is attached;
    // either one alone is enough to keep it.
    const std::optional<platform::SystemError> system =
        outcome.system.kind == platform::ErrorKind::None && outcome.system.code == 0
            ? std::nullopt
            : std::optional<platform::SystemError>(outcome.system);
    // A name that does not parse is used whole as the host, so the message still names something.
    const std::optional<tessvik::NetworkName> name = tessvik::parseNetworkName(port.name);
    const std::string host = name ? name->host : port.name;
    // ECONNREFUSED (Linux), WSAECONNREFUSED: something answered and said no.
    const bool refused = outcome.system.code == 111 || outcome.system.code == 10061;
    switch (outcome.failure) {
        case tessvik::ConnectFailure::NameNotFound:
        case tessvik::ConnectFailure::NoAddresses:
            return Failure{what,
                           "the name " + host +
                               " does not resolve: it is misspelt, or the name server does not know it (give the "
                               "printer's IP address)",
                           system};
        case tessvik::ConnectFailure::TimedOut:
            return Failure{what,
                           "no answer to the connect within 3 s: the printer is off or not on this network, the "
                           "address is wrong, or a firewall drops the connection",
                           system};
        // This outcome covers two situations, told apart by the system's code: 111 gives the text
        // about nothing listening on the port, while 113 (no route to host on Linux) gives the one
        // about an unreachable address.
        case tessvik::ConnectFailure::Refused:
            if (refused)
                return Failure{what,
                               "the connection was refused: something answers at that address but nothing listens on "
                               "that port (network printers usually listen on 9100), or the printer's network "
                               "printing is off",
                               system};
            return Failure{what, "the address cannot be reached from here: no route to it, or the network is down",
                           system};
        // These have no explanation of their own and get the general text below.
        case tessvik::ConnectFailure::BadName:
        case tessvik::ConnectFailure::None:
            break;
    }
    return Failure{what, "the connection failed", system};
}

// Runs the library's poll, then sorts a missing answer into a reply that starts with 0, a lost
// connection, a device given up, or plain silence. Only plain silence leads on to the slow look.
Poll Session::poll(SlowLook look) {
    Poll result;
    // 0xFF is no status byte (bits 0 and 7 are always clear): what is still
    // 0xFF after the poll was not read.
    std::uint8_t status[tessvik::kStatusReplySize];
    std::fill(std::begin(status), std::end(status), 0xFF);
    // The callback is the sign of an answer: it alone sets `answered`, and it copies the bytes
    // into the result.
    tessvik::pollStatus(kind(), status, sizeof status, [&](const std::uint8_t* bytes, std::size_t count) {
        result.answered = true;
        result.bytes.assign(bytes, bytes + count);
        return 0;
    });
    if (!result.answered && status[0] == 0) {
        // Trailing filler is cut off to find the reply's length: a buffer of 00 12 FF FF gives a
        // count of 2. The count stops at 1, so the 0 itself is kept.
        std::size_t count = sizeof status;
        while (count > 1 && status[count - 1] == 0xFF) --count;
        result.zeroFirst = true;
        result.bytes.assign(status, status + count);
    }
    result.network = port_.network;
    // A closed slot after an unanswered poll means that the connection was lost and not replaced,
    // so the last connect outcome holds the reason.
    if (port_.network && !result.answered && !tessvik::isOpen(PortKind::Com)) {
        result.disconnected = true;
        result.lost = connectFailure(port_, tessvik::lastConnectOutcome()).cause;
    }
    {
        // The lock ends with this block, before lookForSlowAnswer takes it for itself.
        tessvik::PortLockGuard lock;
        tessvik::PortSlot& slot = tessvik::portSlot(kind());
        if (slot.holds == tessvik::Holding::Connection) result.answeredAfterMs = slot.connection.lastAnsweredAfterMs;
        // A device the library gave up in the poll: its write failed and it
        // could not be opened again.
        if (!port_.network && !result.answered && slot.holds == tessvik::Holding::Nothing && !interrupted()) {
            // An interrupt also empties the slot, so the condition above rules it out before the
            // device is blamed.
            result.deviceGone = true;
            result.goneHow = "its write failed and it could not be opened again";
            result.deviceError = platform::lastError();
        }
    }
    if (look == SlowLook::Yes && !result.answered && !result.zeroFirst && !result.disconnected && !result.deviceGone)
        result.slowAnswerMs = lookForSlowAnswer(&result);
    return result;
}

// An empty result means either silence or a failed device; deviceGone in `*poll` tells which.
std::optional<long long> Session::lookForSlowAnswer(Poll* poll) {
    tessvik::PortLockGuard lock;
    tessvik::PortSlot& slot = tessvik::portSlot(kind());
    if (slot.holds == tessvik::Holding::Nothing) return std::nullopt;
    if (slot.holds == tessvik::Holding::Connection) {
        // The connection's account sorts late answers from this request's:
        // one more exchange, waited for as long as a poll to a printer that
        // answers.
        std::uint8_t reply[tessvik::kStatusReplySize];
        // Only a reply with bytes and a measured time above 0 ms counts as slow; otherwise the
        // result is empty.
        const tessvik::StatusExchange exchange =
            tessvik::io::exchangeStatus(slot, reply, sizeof reply, tessvik::StatusWait::Late);
        if (exchange.count > 0 && exchange.answeredAfterMs && *exchange.answeredAfterMs > 0)
            return *exchange.answeredAfterMs;
        return std::nullopt;
    }
    // A device: the request, then reads until an answer comes or the look's
    // time is over. Bytes still owed from the poll come first and are as
    // telling: the printer answers, late.
    tessvik::io::purgeInput(slot);
    std::size_t done = 0;
    // Reads the error at the moment of failure and returns nullopt, so a caller can mark the
    // device and leave in one statement.
    const auto gone = [poll](const char* how) {
        poll->deviceGone = true;
        poll->goneHow = how;
        poll->deviceError = platform::lastError();
        return std::nullopt;
    };
    if (!tessvik::writeCommand(slot.handle, tessvik::statusQuery.data(), tessvik::statusQuery.size(), &done))
        return gone("its write failed");
    // The time is measured from the end of the write, so a slow write does not count as a slow
    // answer.
    const std::int64_t sent = platform::clockMs();
    // The limits are checked between reads only, so a read that blocks can carry the look somewhat
    // past kSlowLookMs.
    while (platform::clockMs() - sent < kSlowLookMs && !interrupted() && !timeUp()) {
        std::uint8_t byte = 0;
        std::size_t got = 0;
        const std::int64_t before = platform::clockMs();
        if (!platform::readDevice(slot.handle, &byte, 1, &got)) return gone("its read failed");
        // The mask keeps bits 0, 1, 4 and 7, and a status byte must have 1 and 4 set and 0 and 7
        // clear. 0x16 & 0x93 is 0x12 and passes; 0xFF gives 0x93 and 0x00 gives 0, so line noise
        // of that sort is skipped and the reading goes on.
        if (got > 0 && (byte & 0x93) == 0x12) return platform::clockMs() - sent;
        // A port without read timeouts returns at once: not round again at once.
        if (got == 0 && platform::clockMs() == before) platform::sleepMs(tessvik::kAnswerWaitMs);
    }
    return std::nullopt;
}

bool Session::write(const std::vector<std::uint8_t>& data) {
    // An empty vector may have a null data pointer; this gives the library a valid address
    // together with the size 0.
    static const std::uint8_t nothing[1] = {};
    const std::uint8_t* bytes = data.empty() ? nothing : data.data();
    switch (kind()) {
        case PortKind::Usb: return tessvik::writeUsbData(bytes, data.size()) == 1;
        case PortKind::Lpt: return tessvik::writeLptData(bytes, data.size()) == 1;
        case PortKind::Com: break;
    }
    return tessvik::writeComData(bytes, data.size()) == 1;
}

bool Session::close() {
    if (!open_) return false;
    // Cleared first, so a second call, such as the destructor's after an explicit close, returns
    // at once without touching a slot that may be in use again.
    open_ = false;
    platform::LineSettings saved;
    bool hadSaved = false;
    bool putBack = false;
    tessvik::PortLockGuard lock;
    if (!takePortBack(&saved, &hadSaved)) return false;  // the interrupt closed it
    const tessvik::PortSlot& slot = tessvik::portSlot(kind());
    if (slot.handle != platform::kNotOpen) {
        // Unsent data is dropped before the settings change and the close, so that neither has to
        // deal with output the user has just interrupted.
        if (interrupted()) discardPending(slot.handle);
        // Has to come before closeSlot, as it needs the open handle. The result is true only if
        // the settings were really written back, not merely if that was wanted.
        if (hadSaved && (putBackOnClose_ || interrupted())) putBack = tessvik::io::setLineSettings(slot, saved);
    }
    tessvik::closeSlot(kind());
    return putBack;
}

// Repeats the library's walk over the product's instances and explains the first one at the wanted
// location. If there is none, it tells a product that is absent from one that is present at other
// locations.
Failure diagnoseUsb(const PortName& port) {
    const std::string what = "cannot open " + port.shown;
    const bool windows = kThisSystem == System::Windows;
    std::vector<std::string> seen;
    std::optional<Failure> found;
    // The library's walk, and its comparison: the location as the host gets it.
    const tessvik::UsbWalkResult walk =
        tessvik::walkUsbInstances(port.productId.c_str(), [&](tessvik::UsbLookupAttempt& attempt) {
            // Must be read before closeDevice, which could replace the error of the open attempt.
            const platform::SystemError error = platform::lastError();
            // The handle is closed here whether or not the instance is the wanted one. The later
            // comparison with kNotOpen uses only its value, to know that the open had worked.
            if (attempt.handle != platform::kNotOpen) platform::closeDevice(attempt.handle);
            if (attempt.devicePath.empty()) return false;
            const std::string location = tessvik::toModifiedUtf8(attempt.locationText);
            if (location != port.location) {
                // Other locations are collected for the final message, where the user can compare
                // them with the one given.
                seen.push_back(location);
                return false;
            }
            const std::string node = usbNodeOf(attempt.devicePath);
            // The lookup had failed before this walk, so an instance that opens now is reported as
            // a reason to try again, not as a success.
            if (attempt.handle != platform::kNotOpen)
                found = Failure{what, "the printer opened only now: try again", std::nullopt};
            else if (error.kind == platform::ErrorKind::NotFound)
                found = Failure{what,
                                "the printer at " + port.location +
                                    (windows ? " is installed but not plugged in or off" : " went away just now"),
                                error};
            else if (error.kind == platform::ErrorKind::AccessDenied && !accessFix(node).empty())
                found = Failure{what, "permission denied: this user may not open " + node + ": " + accessFix(node),
                                error};
            else
                found = Failure{what, openFailureCause(error.kind, kThisSystem), error};
            return true;
        });
    // From the most specific answer to the least: an instance at the location, then no instance at
    // all, then instances elsewhere.
    if (found) return *found;
    if (!walk.instanceCount)
        return Failure{what,
                       "USB product " + port.productId +
                           (windows ? " is not installed on this machine (no " +
                                          tessvik::hardwareIdKeyFor(port.productId.c_str()) +
                                          " key: plug the printer in and install its driver, or check the product "
                                          "ID with tessvik-probe list)"
                                    : " is not present on this machine (no USB printer of vendor " +
                                          std::string(tessvik::kUsbVendorId) +
                                          " with that product ID bound to usblp: plug the printer in, or check the "
                                          "product ID with tessvik-probe list)"),
                       std::nullopt};
    std::string locations;
    // Two instances at 1-1 and 1-2 give "1-1, 1-2". The text goes through printableText because it
    // comes from the device side and is shown to people.
    for (const std::string& l : seen) locations += (locations.empty() ? "" : ", ") + printableText(l);
    return Failure{what,
                   "no printer of product " + port.productId + " at location " + port.location +
                       (locations.empty() ? std::string(" (no instances)")
                                          : " (installed at: " + locations + ")"),
                   std::nullopt};
}

}  // namespace probe
