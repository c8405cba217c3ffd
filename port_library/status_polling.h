// Polling the printer's real-time status for the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "port_slots.h"
#include "time_limits.h"

namespace tessvik {

// Hands `count` (1..4) status bytes to the host and returns the poll's
// result. Called with portLock held.
using StatusDelivery = std::function<int(const std::uint8_t* bytes, std::size_t count)>;

// Waits kPollPauseMs (before taking portLock), makes sure the port is usable
// (USB and serial are opened again, shared-read, by their remembered name
// when not open; parallel is not), discards pending input (USB, serial),
// runs the status exchange (io::exchangeStatus: the request, kAnswerWaitMs,
// then up to min(kStatusReplySize, statusSize) bytes read into `status`). When a nonzero first byte arrived, `deliver` is called, still
// under portLock, and its result is returned; otherwise the result is 0.
// A request that cannot be sent makes USB and serial open the device again
// for the next poll.
int pollStatus(PortKind kind, std::uint8_t* status, std::size_t statusSize, const StatusDelivery& deliver);

}  // namespace tessvik
