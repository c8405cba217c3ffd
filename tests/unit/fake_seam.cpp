// The seam's free functions (platform.h), each handed to the one fake
// platform of the test process.
#include "fake_internal.h"

// ---------------------------------------------------------------- the seam

namespace tessvik::platform {

Handle openDevice(const char* name, OpenMode mode) { return fake::platform().openDevice(name, mode); }
// Reads the stored failure directly, without a call on the platform object, and does not clear it.
// Ask before another operation can note a failure of its own.
SystemError lastError() { return fake::internal::lastFailure; }
// Built from the number alone, so a test can predict it: code 5 gives "fake system error 5".
std::string errorText(std::uint32_t code) { return "fake system error " + std::to_string(code); }
bool resolveHost(const char* host, std::uint16_t port, std::vector<SocketAddress>* addresses) {
    return fake::platform().resolveHost(host, port, addresses);
}
Handle startConnect(const SocketAddress& address) { return fake::platform().startConnect(address); }
bool connectSucceeded(Handle socket) { return fake::platform().connectSucceeded(socket); }
// The caller's own array is handed on, not a copy, so whatever the fake writes into the entries is
// visible to the caller.
int waitSockets(SocketWait* waits, std::size_t count, std::uint32_t timeoutMs) {
    return fake::platform().waitSockets(waits, count, timeoutMs);
}
SocketResult sendSome(Handle socket, const std::uint8_t* data, std::size_t size, std::size_t* count) {
    return fake::platform().sendSome(socket, data, size, count);
}
SocketResult receiveSome(Handle socket, std::uint8_t* buffer, std::size_t capacity, std::size_t* count, bool peek) {
    return fake::platform().receiveSome(socket, buffer, capacity, count, peek);
}
bool shutdownSend(Handle socket) { return fake::platform().shutdownSend(socket); }
bool unacknowledgedBytes(Handle socket, std::size_t* count) { return fake::platform().unacknowledgedBytes(socket, count); }
bool closeSocket(Handle socket, bool discard) { return fake::platform().closeSocket(socket, discard); }
bool closeDevice(Handle handle) { return fake::platform().closeDevice(handle); }
// Devices and sockets share one abandon method; the word passed with the handle tells the two
// apart.
void abandonDevice(Handle handle) { fake::platform().abandon(handle, "device"); }
void abandonSocket(Handle socket) { fake::platform().abandon(socket, "socket"); }
// Tells callers who owns a handle after a failed close: true means it is already gone and must not
// be closed again, false means it is still held. The fault injection tests run sessions with both
// answers.
bool closeReleasesOnFailure() { return fake::platform().closeReleasesOnFailure(); }
bool outputQueued(Handle handle, std::size_t* count) { return fake::platform().outputQueued(handle, count); }
bool discardOutput(Handle handle) { return fake::platform().discardOutput(handle); }
bool writeDevice(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    return fake::platform().writeDevice(handle, data, size, written);
}
bool readDevice(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    return fake::platform().readDevice(handle, buffer, capacity, got);
}
bool purgeInput(Handle handle) { return fake::platform().purgeInput(handle); }
bool applyTimeouts(Handle handle, const Timeouts& timeouts) { return fake::platform().applyTimeouts(handle, timeouts); }
bool getLineSettings(Handle handle, LineSettings* settings) { return fake::platform().getLineSettings(handle, settings); }
bool setLineSettings(Handle handle, const LineSettings& settings) {
    return fake::platform().setLineSettings(handle, settings);
}
// Sleeping and reading the clock go to the same fake object, so code that keeps time through the
// seam gets both from one source.
void sleepMs(std::uint32_t milliseconds) { fake::platform().sleepMs(milliseconds); }
std::int64_t clockMs() { return fake::platform().clockMs(); }
// Nothing here releases the lock at the end of a scope, so a caller has to pair this with
// unlockPortLock on its error paths too. The fault injection tests check that a status is
// delivered with the lock held.
void lockPortLock() { fake::platform().lockPortLock(); }
void unlockPortLock() { fake::platform().unlockPortLock(); }
// The parent is kLocalMachine or a key from an earlier open. *key is written on success alone, so
// a caller must not use or close it after false.
bool openKey(RegKey parent, const char* subKey, RegKey* key) { return fake::platform().openKey(parent, subKey, key); }
bool subkeyCount(RegKey key, std::uint32_t* count) { return fake::platform().subkeyCount(key, count); }
bool enumSubkey(RegKey key, std::uint32_t index, char* name, std::size_t capacity) {
    return fake::platform().enumSubkey(key, index, name, capacity);
}
// A false result covers a dead key, a missing value, a buffer that is too small and an injected
// fault alike; the recorded line does not tell them apart either.
bool queryValue(RegKey key, const char* valueName, std::uint8_t* buffer, std::size_t capacity, std::size_t* size) {
    return fake::platform().queryValue(key, valueName, buffer, capacity, size);
}
// Returns nothing, so a caller cannot see whether the key was live. The close is recorded in both
// cases.
void closeKey(RegKey key) { fake::platform().closeKey(key); }

}  // namespace tessvik::platform

// The fake has no udev: no USB device path names a node.
#include "platform/udev_registry.h"

namespace tessvik::platform::udev {
// The parameter is unnamed because the answer does not depend on it. The optional is empty, so a
// caller has to test it before reading a node name.
std::optional<std::string> usbPrinterNode(const char*) { return std::nullopt; }
}  // namespace tessvik::platform::udev
