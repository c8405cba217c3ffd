#include "status_polling.h"

#include <algorithm>

#include "network_name.h"
#include "port_io.h"

namespace tessvik {

int pollStatus(PortKind kind, std::uint8_t* status, std::size_t statusSize, const StatusDelivery& deliver) {
    platform::sleepMs(kPollPauseMs);
    PortLockGuard lock;

    const bool reopens = kind != PortKind::Lpt;
    // One connect a poll, also when it fails: a printer that cannot be
    // reached costs one connect limit, not two.
    const bool network = isNetworkName(portSlot(kind).rememberedName.c_str());
    bool reconnected = false;
    const auto reopen = [&] {
        reconnected = reconnected || network;
        return reopenSlot(kind, platform::OpenMode::SharedRead);
    };
    // A network printer out of step gets a new connection, so that the
    // answers handed on are the ones to this poll's request.
    if (reopens && io::connectionOutOfStep(portSlot(kind)) && !reopen()) return 0;
    if (!isOpen(kind) && !(reopens && reopen())) return 0;
    if (reopens) io::purgeInput(portSlot(kind));

    const std::size_t capacity = std::min(statusSize, kStatusReplySize);
    StatusExchange exchange = io::exchangeStatus(portSlot(kind), status, capacity, StatusWait::Poll);
    // A printer that closed the connection (idle, after a job, or in the
    // middle of this exchange) is asked again on a new one: the host gets
    // that connection's answers, not nothing.
    const bool broken = !exchange.sent || !exchange.readOk;
    if (reopens && network && broken && !reconnected) {
        if (!reopen() || portSlot(kind).holds != Holding::Connection) return 0;
        exchange = io::exchangeStatus(portSlot(kind), status, capacity, StatusWait::Poll);
    }
    if (!exchange.sent) {
        // A device is opened again for the next poll.
        if (reopens && !reconnected) reopenSlot(kind, platform::OpenMode::SharedRead);
        return 0;
    }
    if (exchange.count == 0 || status[0] == 0) return 0;
    return deliver(status, exchange.count);
}

}  // namespace tessvik
