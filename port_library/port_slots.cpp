#include "port_slots.h"

#include <algorithm>
#include <array>

#include "network_connect.h"
#include "network_name.h"
#include "network_stream.h"
#include "platform/stream_timeouts.h"
#include "port_io.h"

namespace tessvik {

namespace {
std::array<PortSlot, 3> slots;

// A network printer named "tcp:HOST:PORT". A malformed name opens nothing.
// Its addresses are the ones the slot keeps for that name (resolved when the
// host opened it); a name it holds none for connects nowhere.
platform::Handle openNetworkConnection(const PortSlot& slot, const char* name) {
    static const std::vector<platform::SocketAddress> none;
    return connectToAddresses(slot.resolvedName == name ? slot.addresses : none);
}

// A serial driver closes a port only once it has sent what is queued (Linux
// waits up to 30 s for it by default), and the close runs under portLock.
// So the queue gets its time before the close: as long as a write of that
// many bytes may take, and while the printer takes bytes; what is still
// queued then is thrown away and the close has nothing to wait for.
// Returns how many bytes were thrown away.
std::size_t letOutputDrain(platform::Handle handle) {
    std::size_t queued = 0;
    if (!platform::outputQueued(handle, &queued) || queued == 0) return 0;
    const platform::Until deadline = platform::writeDeadline(portTimeouts, queued);
    std::int64_t lastProgress = platform::clockMs();
    while (!platform::reached(deadline)) {
        platform::sleepMs(std::min(kDrainCheckMs, platform::msLeft(deadline)));
        std::size_t now = 0;
        if (!platform::outputQueued(handle, &now) || now == 0) return 0;
        if (now < queued) {
            queued = now;
            lastProgress = platform::clockMs();
        } else if (platform::clockMs() - lastProgress >= kDrainStallMs) {
            break;  // the printer takes nothing (paper out, handshake held low)
        }
    }
    // What is thrown away is what is queued now (the last look may be 50 ms old).
    platform::outputQueued(handle, &queued);
    return platform::discardOutput(handle) ? queued : 0;
}

}  // namespace

PortSlot& portSlot(PortKind kind) { return slots[static_cast<std::size_t>(kind)]; }

bool isOpen(PortKind kind) { return portSlot(kind).handle != platform::kNotOpen; }

void keepWhatThePrinterShowed(PortSlot& slot) {
    if (isConnection(slot.handle)) slot.printerAnswers = slot.printerAnswers || connectionAccount(slot.handle).everAnswered;
}

bool closeSlotHandle(platform::Handle handle, std::size_t* discarded) {
    const std::size_t thrownAway = isConnection(handle) ? 0 : letOutputDrain(handle);
    if (discarded) *discarded = thrownAway;
    return io::closeDevice(handle);
}

bool closeSlot(PortKind kind) {
    PortSlot& slot = portSlot(kind);
    slot.discardedAtClose = 0;
    if (slot.handle == platform::kNotOpen) return false;
    keepWhatThePrinterShowed(slot);
    const bool closed = closeSlotHandle(slot.handle, &slot.discardedAtClose);
    slot.handle = platform::kNotOpen;
    return closed;
}

bool openSlot(PortKind kind, const char* name, platform::OpenMode mode) {
    closeSlot(kind);
    // Only the serial slot takes network names; its other names, and every
    // name of the other slots, are device names as before.
    const bool network = kind == PortKind::Com && isNetworkName(name);
    PortSlot& slot = portSlot(kind);
    const platform::Handle handle = network ? openNetworkConnection(slot, name) : platform::openDevice(name, mode);
    slot.handle = handle;
    if (network && handle != platform::kNotOpen && slot.printerAnswers) markPrinterAnswers(handle);
    // A shared-read open is a reopen by a write or a status poll, which reads
    // next. The device may be new (an adapter unplugged and plugged back
    // comes with the driver's defaults: no read timeout) and a peer can
    // vanish without a word, so it gets the slot's timeouts first, or a silent
    // printer would keep that read, and portLock, for good. On a device that
    // has no serial timeouts (a Windows USB printer) the system refuses them
    // and the read ends by the driver's own rules. Exclusive opens get them
    // from their callers.
    if (handle != platform::kNotOpen && mode == platform::OpenMode::SharedRead)
        io::applyTimeouts(handle, portTimeouts);
    return handle != platform::kNotOpen;
}

bool reopenSlot(PortKind kind, platform::OpenMode mode) {
    // The name is copied: openSlot must not read a string it may replace.
    const std::string name = portSlot(kind).rememberedName;
    return openSlot(kind, name.c_str(), mode);
}

void resetSlotsForTesting() {
    slots = {};
    forgetConnectionsForTesting();
}

}  // namespace tessvik
