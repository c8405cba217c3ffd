// The argument table: one CLI11 app with a subcommand per command.
#include <CLI/CLI.hpp>

#include <map>
#include <sstream>

#include "options.h"

#ifndef TESSVIK_PROBE_VERSION
#define TESSVIK_PROBE_VERSION "unknown"
#endif

namespace probe {

const char* commandName(Command command) {
    switch (command) {
        case Command::List: return "list";
        case Command::Info: return "info";
        case Command::Watch: return "watch";
        case Command::Print: return "print";
        case Command::TestPage: return "test-page";
        case Command::Scan: return "scan";
    }
    return "info";
}

namespace {

struct SerialText {
    std::optional<int> baud;
    std::string parity, dataBits, stopBits, flow;
};

void addSerialOptions(CLI::App& command, SerialText& s) {
    const char* group = "Serial line (COM ports; set after the open, as the host does)";
    command.add_option("--baud", s.baud, "rate, e.g. 9600 or 115200")->check(CLI::PositiveNumber)->group(group);
    command.add_option("--parity", s.parity, "none, odd, even, mark or space")
        ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}))
        ->group(group);
    command.add_option("--data-bits", s.dataBits, "5, 6, 7 or 8")
        ->check(CLI::IsMember({"5", "6", "7", "8"}))
        ->group(group);
    command.add_option("--stop-bits", s.stopBits, "1, 1.5 or 2")
        ->check(CLI::IsMember({"1", "1.5", "2"}))
        ->group(group);
    command.add_option("--flow", s.flow, "none, hardware or xon/xoff")
        ->check(CLI::IsMember({"none", "hardware", "xon/xoff"}))
        ->group(group);
}

SerialOptions toSerialOptions(const SerialText& s) {
    static const std::map<std::string, int> parities{{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
    static const std::map<std::string, int> stops{{"1", 0}, {"1.5", 1}, {"2", 2}};
    SerialOptions out;
    out.baud = s.baud;
    if (!s.parity.empty()) out.parity = parities.at(s.parity);
    if (!s.dataBits.empty()) out.dataBits = std::stoi(s.dataBits);
    if (!s.stopBits.empty()) out.stopBits = stops.at(s.stopBits);
    if (!s.flow.empty()) out.flow = s.flow;
    return out;
}

ParseResult usageError(const std::string& message) {
    ParseResult r;
    r.exitCode = 2;
    r.err = "tessvik-probe: " + message + "\n";
    return r;
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args, System system) {
    CLI::App app{"Find, check and test an ESC/POS receipt printer the way the Java host's library sees it.",
                 "tessvik-probe"};
    app.set_version_flag("--version", "tessvik-probe " TESSVIK_PROBE_VERSION, "print the version and exit");
    app.require_subcommand(1);
    app.fallthrough();
    bool json = false;
    app.add_flag("--json", json, "print one JSON document instead of text");
    app.footer("PORT is " + portFormsHelp(system) +
               ".\nExit codes: 0 the printer answered and reports no error, 1 something is wrong with the "
               "printer or port, 2 usage error.");

    std::string portText, file = "-";
    std::vector<std::string> productIds, scanPorts;
    int intervalMs = 1000;
    std::optional<double> forSeconds;
    SerialText serial;

    CLI::App* list = app.add_subcommand(
        "list", "USB printers of vendor 0471 (location, device path, whether each opens now), then the serial and "
                "parallel ports present");
    list->add_option("PRODUCT_ID", productIds, "USB product IDs (default: every Vid_0471&Pid_* key)");

    CLI::App* info = app.add_subcommand(
        "info", "open as the host does, show serial number, firmware and one status poll in words, close");
    info->add_option("PORT", portText, "the port")->required();
    addSerialOptions(*info, serial);

    CLI::App* watch = app.add_subcommand(
        "watch", "poll as the host does and print a timestamped line when the status changes (Ctrl-C ends)");
    watch->add_option("PORT", portText, "the port")->required();
    watch->add_option("--interval", intervalMs, "milliseconds from one poll to the next (a poll takes 250 at least)")
        ->check(CLI::Range(0, 3600000));
    watch->add_option("--for", forSeconds, "stop after this many seconds")->check(CLI::PositiveNumber);
    addSerialOptions(*watch, serial);

    CLI::App* print = app.add_subcommand("print", "send a file's bytes (or standard input: -) as one print job");
    print->add_option("PORT", portText, "the port")->required();
    print->add_option("FILE", file, "the bytes to send, - for standard input")->required();
    addSerialOptions(*print, serial);

    CLI::App* testPage = app.add_subcommand(
        "test-page", "print a built-in page: version, port and settings, identity, status, date, a ruler, a cut");
    testPage->add_option("PORT", portText, "the port")->required();
    addSerialOptions(*testPage, serial);

    CLI::App* scan = app.add_subcommand(
        "scan", "find which serial ports have a printer and at which rate (9600 to 115200, 8N1; status requests "
                "only, never print data)");
    scan->add_option("PORT", scanPorts, "ports to try (default: every serial port present)");

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    ParseResult result;
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        result.exitCode = code == 0 ? 0 : 2;
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    Options options;
    options.json = json;
    const std::pair<CLI::App*, Command> commands[] = {{list, Command::List},     {info, Command::Info},
                                                      {watch, Command::Watch},   {print, Command::Print},
                                                      {testPage, Command::TestPage}, {scan, Command::Scan}};
    for (const auto& [app_, command] : commands)
        if (app_->parsed()) options.command = command;

    options.productIds = productIds;
    options.intervalMs = intervalMs;
    options.forSeconds = forSeconds;
    options.file = file;
    options.serial = toSerialOptions(serial);

    std::string error;
    if (options.command == Command::Scan) {
        for (const std::string& text : scanPorts) {
            const std::optional<PortName> port = parsePortName(text, system, &error);
            if (!port) return usageError(error);
            if (port->form != PortForm::Com || port->network)
                return usageError("scan tries serial ports only, not '" + text + "'");
            options.scanPorts.push_back(*port);
        }
    } else if (options.command != Command::List) {
        const std::optional<PortName> port = parsePortName(portText, system, &error);
        if (!port) return usageError(error);
        options.port = *port;
        if (options.serial.any() && (port->form != PortForm::Com || port->network))
            return usageError("serial options apply to serial ports only, not to '" + portText + "'");
    }
    result.options = options;
    return result;
}

}  // namespace probe
