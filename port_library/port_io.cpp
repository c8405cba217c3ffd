/*
 * Sends each operation on a slot's handle down one of two paths, chosen afresh by isConnection:
 * the connection functions for a network handle, the platform's device calls for others. It keeps
 * no state, and apart from line settings and jobs it hands arguments and results through
 * unchanged.
 */
#include "port_io.h"

#include "network_stream.h"
#include "printer_commands.h"

namespace tessvik::io {

bool closeDevice(platform::Handle handle) {
    return isConnection(handle) ? closeConnection(handle) : platform::closeDevice(handle);
}

bool writeDevice(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    return isConnection(handle) ? writeConnection(handle, data, size, written)
                                : platform::writeDevice(handle, data, size, written);
}

bool readDevice(platform::Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    return isConnection(handle) ? readConnection(handle, buffer, capacity, got)
                                : platform::readDevice(handle, buffer, capacity, got);
}

bool purgeInput(platform::Handle handle) {
    return isConnection(handle) ? purgeConnection(handle) : platform::purgeInput(handle);
}

bool applyTimeouts(platform::Handle handle, const platform::Timeouts& timeouts) {
    return isConnection(handle) ? applyConnectionTimeouts(handle, timeouts) : platform::applyTimeouts(handle, timeouts);
}

bool getLineSettings(platform::Handle handle, platform::LineSettings* settings) {
    // For a connection the platform is not called, so `*settings` stays as it was and no new
    // platform error is recorded.
    return !isConnection(handle) && platform::getLineSettings(handle, settings);
}

bool setLineSettings(platform::Handle handle, const platform::LineSettings& settings) {
    return !isConnection(handle) && platform::setLineSettings(handle, settings);
}

bool writeJob(platform::Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* done) {
    // `*done` goes to writeJobAttempt as the caller left it; clearing it first would print the
    // part already accepted twice.
    if (!isConnection(handle)) return writeJobAttempt(handle, data, size, done);
    *done = 0;
    if (deliverJob(handle, data, size)) {
        *done = size;
        return true;
    }
    return false;
}

}  // namespace tessvik::io
