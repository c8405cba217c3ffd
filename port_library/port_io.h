// What the port logic does with a slot's handle, whichever it is: a device
// (serial, parallel, USB), passed to the seam's device calls, or a network
// connection (network_stream). Every operation on a handle that may be a
// connection goes through here, never to the seam's device calls directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tessvik::io {

bool closeDevice(platform::Handle handle);
bool writeDevice(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written);
bool readDevice(platform::Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got);
bool purgeInput(platform::Handle handle);
bool applyTimeouts(platform::Handle handle, const platform::Timeouts& timeouts);
// A connection has no line settings: false.
bool getLineSettings(platform::Handle handle, platform::LineSettings* settings);
bool setLineSettings(platform::Handle handle, const platform::LineSettings& settings);

// Writes a print job. A device takes it from `*done` on (writeJobAttempt: `*done`
// counts what it accepted, so a retry goes on where it stopped). A
// connection takes it whole and reports it written only once the printer
// has it (deliverJob); when not, `*done` is 0: nobody knows how much
// arrived, so a retry on a new connection sends the whole job again.
bool writeJob(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done);

}  // namespace tessvik::io
