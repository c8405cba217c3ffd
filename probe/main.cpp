// tessvik-probe: find, check and test a receipt printer through the same port
// logic the Java host's library uses.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "interrupt.h"
#include "options.h"
#include "report.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// A standard descriptor started closed (tessvik-probe info PORT >&-) would
// be the next open's number: the port would get the text meant for standard
// output. Each gets /dev/null opened the wrong way round, so its reads or
// writes fail (EBADF) and are reported as such.
void holdStandardDescriptors() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    holdStandardDescriptors();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const probe::ParseResult parsed = probe::parseCommandLine(args, probe::kThisSystem);
    if (!parsed.options) {
        probe::writeStdout(parsed.out);
        std::fputs(parsed.err.c_str(), stderr);
        return probe::finishOutput(parsed.exitCode);
    }
    // Ctrl-C and SIGTERM end any command within a second with the port closed
    // (a Linux tty would otherwise keep the exclusive claim of a killed process).
    probe::installInterruptHandling(parsed.options->json, probe::commandName(parsed.options->command));
    return probe::finishOutput(probe::runCommand(*parsed.options));
}
