// Opening a serial or parallel port by name, and closing the three ports.
// (A USB printer is opened by the lookup in usb_lookup.h.)
#pragma once

namespace tessvik {

// Remembers `name` for later reopens (even if this open fails), opens it
// exclusively, applies portTimeouts and runs the identity query.
// Returns 1 when opened, else 0. A name longer than kComNameLimit cannot be
// remembered: it is refused without touching any device, the serial slot is
// left not open and no name is remembered, so a later write cannot reach a
// port other than the one asked for.
int openComDevice(const char* name);

// openComDevice without the identity query: for a caller that must send the
// port nothing but what it chooses (tessvik-probe's scan sends status
// requests only). Returns whether it opened.
bool openComPort(const char* name);

// Opens `name` exclusively, gives it the port timeouts and runs the identity
// query; no remembered name. Returns 1 when opened, else 0.
int openLptDevice(const char* name);

// Close the slot's handle; the result is the close's success flag, 0 when the
// port was not open. The USB slot keeps its remembered device path.
int closeUsbDevice();
int closeLptDevice();

// Waits kSerialCloseSettleMs, closes what the serial slot holds (closeHeld:
// queued output drains within its bound first) and, if that worked, marks
// the slot not open and waits kSerialCloseSettleMs again. A failed close returns at once and leaves the
// slot as it was, to be closed again, where the system keeps a handle whose
// close failed (Windows); where it does not (POSIX) the slot is not open.
// The remembered name stays.
void closeComDevice();

}  // namespace tessvik
