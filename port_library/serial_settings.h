// Line settings of the open serial port. Each call reads the port's current
// settings record, changes some fields and writes the record back; every
// field it does not name keeps its value. All return 0 when the port is not
// open or the record cannot be read or written.
#pragma once

#include <string_view>

namespace tessvik {

// Accepted rates: 110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400,
// 57600, 115200, 128000; any other value becomes 19200. Also resets the
// framing to 8 data bits, no parity, one stop bit, so it must come before the
// other settings. Returns the rate written.
int setBaudRate(int rate);

// 0 none, 1 odd, 2 even, 3 mark, 4 space; other values leave parity as it
// is (the record is still written). Nonzero when written.
int setParity(int parity);

// 0 one, 1 one and a half, 2 two; other values leave it as it is.
int setStopBit(int stopBits);

// The low 8 bits become the data-bit count, unchecked: the port refuses
// what it cannot do.
int setDataBit(int dataBits);

// "hardware" (RTS/CTS and DTR/DSR handshake) or "xon/xoff", compared exactly;
// any other text changes nothing but the record is still written.
int setFlowControl(std::string_view mode);

}  // namespace tessvik
