// What the command line asks for, after parsing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "port_name.h"

namespace probe {

enum class Command { List, Info, Watch, Print, TestPage, Scan };

const char* commandName(Command command);

// Serial line options, applied after the open through the library's own
// setting functions, in the order the library needs (rate first: it resets
// the framing).
struct SerialOptions {
    std::optional<int> baud;
    std::optional<int> parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::optional<int> dataBits;  // 5..8
    std::optional<int> stopBits;  // 0 one, 1 one and a half, 2 two
    std::optional<std::string> flow;  // "hardware", "xon/xoff" or "none"
    bool any() const { return baud || parity || dataBits || stopBits || flow; }
};

struct Options {
    Command command = Command::Info;
    bool json = false;
    PortName port;                       // info, watch, print, test-page
    std::vector<std::string> productIds;  // list
    std::vector<PortName> scanPorts;     // scan: the ports to try instead of the present ones
    SerialOptions serial;
    int intervalMs = 1000;               // watch
    std::optional<double> forSeconds;    // watch
    std::string file;                    // print: a path or "-"
    int paperMm = 80;                    // test-page: 80 or 58
};

// The outcome of parsing: either options to run, or an exit code with the
// text to print (help, version, a usage error).
struct ParseResult {
    std::optional<Options> options;
    int exitCode = 0;
    std::string out;  // for standard output (help, version)
    std::string err;  // for standard error (usage errors)
};

ParseResult parseCommandLine(const std::vector<std::string>& args, System system);

}  // namespace probe
