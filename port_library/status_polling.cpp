#include "status_polling.h"

#include <algorithm>

#include "network_stream.h"
#include "port_io.h"
#include "printer_commands.h"

namespace tessvik {

int pollStatus(PortKind kind, std::uint8_t* status, std::size_t statusSize, const StatusDelivery& deliver) {
    platform::sleepMs(kPollPauseMs);
    PortLockGuard lock;

    const bool reopens = kind != PortKind::Lpt;
    // A network printer out of step gets a new connection, so that the
    // answers handed on are the ones to this poll's request; one connect a
    // poll, also when it fails.
    if (reopens && connectionOutOfStep(portSlot(kind).handle) && !reopenSlot(kind, platform::OpenMode::SharedRead))
        return 0;
    if (!isOpen(kind) && !(reopens && reopenSlot(kind, platform::OpenMode::SharedRead))) return 0;
    const platform::Handle handle = portSlot(kind).handle;
    if (reopens) io::purgeInput(handle);

    const StatusExchange exchange = exchangeStatus(handle, status, std::min(statusSize, kStatusReplySize));
    if (!exchange.sent) {
        if (reopens) reopenSlot(kind, platform::OpenMode::SharedRead);
        return 0;
    }
    if (exchange.count == 0 || status[0] == 0) return 0;
    return deliver(status, exchange.count);
}

}  // namespace tessvik
