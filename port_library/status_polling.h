// Polling the printer's real-time status for the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "port_slots.h"

namespace tessvik {

// Hands `count` (1..4) status bytes to the host and returns the poll's
// result. Called with portLock held.
using StatusDelivery = std::function<int(const std::uint8_t* bytes, std::size_t count)>;

inline constexpr std::uint32_t kPollPauseMs = 200;

// Waits 200 ms (before taking portLock), makes sure the port is usable (USB
// and serial are opened again, shared-read, by their remembered name when not
// open; parallel is not), discards pending input (USB, serial), sends the
// status request, waits 50 ms and reads up to min(4, statusSize) bytes into
// `status`. When a nonzero first byte arrived, `deliver` is called, still
// under portLock, and its result is returned; otherwise the result is 0.
// A request that cannot be sent makes USB and serial open the device again
// for the next poll.
int pollStatus(PortKind kind, std::uint8_t* status, std::size_t statusSize, const StatusDelivery& deliver);

}  // namespace tessvik
