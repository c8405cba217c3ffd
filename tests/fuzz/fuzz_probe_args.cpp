// Fuzzes tessvik-probe's command line: any words, on either system's rules,
// through the parser and its checks (nothing is opened or written: the
// commands do not run). Whatever the words, the parse ends in options that
// hold only what the usage states, or in help/version text, or in a usage
// error that is one line, or with --json one JSON document, exit code 2.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"
#include "port_name.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkOptions(const probe::Options& o, probe::System system) {
    using probe::Command;
    if (o.serial.baud) check(*o.serial.baud >= 1 && *o.serial.baud <= 4000000);
    if (o.serial.parity) check(*o.serial.parity >= 0 && *o.serial.parity <= 4);
    if (o.serial.dataBits) check(*o.serial.dataBits >= 5 && *o.serial.dataBits <= 8);
    if (o.serial.stopBits) check(*o.serial.stopBits >= 0 && *o.serial.stopBits <= 2);
    check(o.intervalMs >= 0 && o.intervalMs <= 3600000);
    if (o.forSeconds) check(std::isfinite(*o.forSeconds) && *o.forSeconds > 0 && *o.forSeconds <= 86400);
    if (o.command == Command::List || o.command == Command::Scan) {
        check(!o.serial.any());
        for (const probe::PortName& p : o.scanPorts) check(p.form == probe::PortForm::Com && !p.network);
        return;
    }
    // The port is what the parser of PORT makes of the text as given.
    std::string error;
    const std::optional<probe::PortName> again = probe::parsePortName(o.port.shown, system, &error);
    check(again.has_value());
    check(again->form == o.port.form && again->name == o.port.name && again->network == o.port.network);
    if (o.port.form == probe::PortForm::Usb) check(!o.port.productId.empty() && !o.port.location.empty());
    if (o.serial.any()) check(o.port.form == probe::PortForm::Com && !o.port.network);
    if (o.command == Command::Print) check(!o.file.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: the system; the rest: the words, separated by NUL bytes.
    const probe::System system = data[0] & 1 ? probe::System::Linux : probe::System::Windows;
    std::vector<std::string> args;
    std::string word;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size > 1) args.push_back(word);
    if (args.size() > 32) return 0;
    bool json = false;
    for (const std::string& a : args) {
        if (a == "--") break;
        json = json || a == "--json";
    }

    const probe::ParseResult r = probe::parseCommandLine(args, system);
    if (r.options) {
        check(r.exitCode == 0 && r.out.empty() && r.err.empty());
        check(r.options->json == json);
        checkOptions(*r.options, system);
        return 0;
    }
    if (r.exitCode == 0) {  // --help or --version
        check(!r.out.empty());
        return 0;
    }
    check(r.exitCode == 2);
    if (json) {
        check(r.err.empty());
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        check(!doc.is_discarded() && doc.is_object());
        check(doc["exit_code"] == 2 && doc["ok"] == false && doc["failure"]["what"] == "usage error");
        check(doc["failure"]["cause"].is_string() && !doc["failure"]["cause"].get<std::string>().empty());
    } else {
        check(r.out.empty());
        check(r.err.rfind("tessvik-probe: ", 0) == 0 && r.err.size() > 16);
        check(r.err.back() == '\n');
    }
    return 0;
}
