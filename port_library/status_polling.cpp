#include "status_polling.h"

#include <algorithm>

#include "port_io.h"

namespace tessvik {

int pollStatus(PortKind kind, std::uint8_t* status, std::size_t statusSize, const StatusDelivery& deliver) {
    platform::sleepMs(kPollPauseMs);
    PortLockGuard lock;

    const bool reopens = kind != PortKind::Lpt;
    // A network printer out of step gets a new connection, so that the
    // answers handed on are the ones to this poll's request; one connect a
    // poll, also when it fails.
    if (reopens && io::connectionOutOfStep(portSlot(kind)) && !reopenSlot(kind, platform::OpenMode::SharedRead))
        return 0;
    if (!isOpen(kind) && !(reopens && reopenSlot(kind, platform::OpenMode::SharedRead))) return 0;
    PortSlot& slot = portSlot(kind);
    if (reopens) io::purgeInput(slot);

    const StatusExchange exchange = io::exchangeStatus(slot, status, std::min(statusSize, kStatusReplySize));
    if (!exchange.sent) {
        if (reopens) reopenSlot(kind, platform::OpenMode::SharedRead);
        return 0;
    }
    if (exchange.count == 0 || status[0] == 0) return 0;
    return deliver(status, exchange.count);
}

}  // namespace tessvik
