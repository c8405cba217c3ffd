// virtual_printer: a simulated ESC/POS receipt printer on a Linux pty or on TCP.
// The command line is read in command_line, the printer at work is printer; what the
// bytes mean lives in printer_model / printer_settings, previews in preview.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "event_log.h"
#include "printer.h"

namespace {

// Opens the --log file (appended); the log stays on stdout without one.
bool openLog(const std::string& path) {
    if (path.empty()) return true;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "virtual_printer: cannot open log %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    vp::setLogFd(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "render") == 0) return vp::renderCommand(argc - 1, argv + 1);
    vp::Options options;
    if (auto exitStatus = vp::parseCommandLine(argc, argv, options)) return *exitStatus;

    // A test may close the pipe it read the ready line from; the printer carries on.
    ::signal(SIGPIPE, SIG_IGN);
    if (!openLog(options.logPath)) return 1;
    vp::Printer printer(options.link, options.record, options.control, options.config, options.lineRate);
    if (options.tcp) printer.serveTcp(*options.tcp);
    if (!options.preview.dir.empty()) {
        std::string error;
        printer.preview = vp::PreviewWriter::start(
            options.preview, [](const std::string& line) { vp::logLine("%s", line.c_str()); }, error);
        if (!printer.preview) {
            std::fprintf(stderr, "virtual_printer: previews: %s\n", error.c_str());
            return 1;
        }
    }
    return printer.run();
}
