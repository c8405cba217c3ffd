// The printer's command line: options into settings, and the checks that need all of
// them (a network-only mode without --tcp, a pause without its period).
#pragma once

#include <optional>
#include <string>

#include "preview.h"
#include "printer.h"
#include "printer_model.h"

namespace vp {

// What the command line asks the printer to be.
struct Options {
    std::string link, record, control, logPath;
    std::optional<TcpOptions> tcp;  // a network printer instead of a pty
    PreviewOptions preview;
    PrinterConfig config = PrinterConfig::defaults();
    LineRate lineRate;
};

// Reads argv[1..] into `options`. nullopt: the printer is to run. Otherwise the exit
// status of what the command line asked for instead (--help, --show-settings) or of a
// usage error (2, its message on stderr).
std::optional<int> parseCommandLine(int argc, char** argv, Options& options);

}  // namespace vp
