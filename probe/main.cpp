// tessvik-probe: find, check and test a receipt printer through the same port
// logic the Java host's library uses.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "interrupt.h"
#include "options.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const probe::ParseResult parsed = probe::parseCommandLine(args, probe::kThisSystem);
    if (!parsed.options) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        return parsed.exitCode;
    }
    // Ctrl-C and SIGTERM end any command within a second with the port closed
    // (a Linux tty would otherwise keep the exclusive claim of a killed process).
    probe::installInterruptHandling(parsed.options->json, probe::commandName(parsed.options->command));
    return probe::runCommand(*parsed.options);
}
