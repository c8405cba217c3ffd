// tessvik-probe: find, check and test a receipt printer through the same port
// logic the Java host's library uses.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"

namespace {

// Ctrl-C ends the command at its next safe point, so the port is closed
// (a Linux tty would otherwise keep the exclusive claim of a killed process).
void onStop(int) { probe::requestStop(); }

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);

    const std::vector<std::string> args(argv + 1, argv + argc);
    const probe::ParseResult parsed = probe::parseCommandLine(args, probe::kThisSystem);
    if (!parsed.options) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        return parsed.exitCode;
    }
    return probe::runCommand(*parsed.options);
}
