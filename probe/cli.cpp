// The argument table: one CLI11 app with a subcommand per command.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "one_line.h"
#include "options.h"
#include "usb_lookup.h"

#ifndef TESSVIK_PROBE_VERSION
// Has to be a string literal: parseCommandLine joins it to "tessvik-probe " by placing the two
// literals side by side, which a variable or a function call would not allow.
#define TESSVIK_PROBE_VERSION "unknown"
#endif

namespace probe {

// Gives the same words that kCommands lists and parseCommandLine registers as subcommands. A new
// command needs its word in all of these places, and in kCommandList for the error messages.
const char* commandName(Command command) {
    switch (command) {
        case Command::List: return "list";
        case Command::Info: return "info";
        case Command::Watch: return "watch";
        case Command::Print: return "print";
        case Command::TestPage: return "test-page";
        case Command::Scan: return "scan";
    }
    // Reached only with a value outside the enumerators, since the switch returns for the ones it
    // names.
    return "info";
}

namespace {

// The numbers are taken as text and checked here, so a message states the
// real range ("from 1 to 4000000"), never a parser's own limits.
constexpr long long kBaudMax = 4000000;
// Small enough for an int, which parseCommandLine relies on when it casts the checked interval.
constexpr long long kIntervalMaxMs = 3600000;  // an hour
constexpr double kForMaxSeconds = 86400;       // a day

// A whole decimal number within [low, high], digits only (no sign, as --for:
// "-0" is no interval), the whole text; nullopt otherwise.
std::optional<long long> wholeNumber(const std::string& text, long long low, long long high) {
    // At most 18 digits, so the value stays below 10^18 and strtoll cannot overflow. Leading zeros
    // count as digits: "0009600" is 9600, but nineteen zeros are refused.
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    // The digits were checked above, so strtoll reads the whole text and needs no end pointer. It
    // would otherwise accept leading blanks and a sign.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Seconds for --for: a finite decimal number above 0 and at most a day.
std::optional<double> secondsValue(const std::string& text) {
    // The character test lets through digits and points in any arrangement; what strtod makes of
    // them is checked below. "1.5" gives 1.5, while "1e3" and "-1" stop at the character test.
    if (text.empty() || text.size() > 32) return std::nullopt;
    for (char c : text)
        if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;  // no sign, exponent, nan or inf
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The end pointer catches texts strtod reads only in part: "1.2.3" stops at the second point
    // and "." converts nothing. Zero in any spelling, such as "0.0", fails the test for a value
    // above 0.
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 || value > kForMaxSeconds)
        return std::nullopt;
    return value;
}

// The serial options as typed. An empty parity, dataBits, stopBits or flow means the option was
// not given, because their IsMember checks refuse an empty text. The baud has no such check, so it
// is optional: an empty value still counts as given and gets the range message.
struct SerialText {
    std::optional<std::string> baud;
    std::string parity, dataBits, stopBits, flow;
};

void addSerialOptions(CLI::App& command, SerialText& s) {
#ifdef _WIN32
    const char* group = "Serial line (COM ports; set after the open, as the host does)";
#else
    const char* group = "Serial line (serial ports; set after the open, as the host does)";
#endif
    command.add_option("--baud", s.baud, "rate in baud, e.g. 9600 or 115200 (1 to 4000000)")->group(group);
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

// Turns checked texts into numbers, setting just the fields whose option was given. `baud` counts
// only when s.baud is set; the caller passes 0 otherwise. The at() and stoi calls rely on the
// IsMember lists in addSerialOptions: a word added there but not to the maps would make at()
// throw.
SerialOptions toSerialOptions(const SerialText& s, int baud) {
    static const std::map<std::string, int> parities{{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
    // The stop bits are stored as an index, not as a count: "1" is 0, "1.5" is 1 and "2" is 2.
    static const std::map<std::string, int> stops{{"1", 0}, {"1.5", 1}, {"2", 2}};
    SerialOptions out;
    if (s.baud) out.baud = baud;
    if (!s.parity.empty()) out.parity = parities.at(s.parity);
    if (!s.dataBits.empty()) out.dataBits = std::stoi(s.dataBits);
    if (!s.stopBits.empty()) out.stopBits = stops.at(s.stopBits);
    if (!s.flow.empty()) out.flow = s.flow;
    return out;
}

// The words accepted as a command before the parser runs. kCommandList is the same list as prose
// for messages, so the two change together.
const char* const kCommands[] = {"list", "info", "watch", "print", "test-page", "scan"};
constexpr const char* kCommandList = "list, info, watch, print, test-page and scan";

bool isCommand(const std::string& word) {
    for (const char* c : kCommands)
        if (word == c) return true;
    return false;
}

// These belong to the whole program. parseCommandLine leaves them in front of the command when it
// moves the other words behind it, and refuses them as the value of an option.
bool isGlobal(const std::string& word) {
    return word == "--json" || word == "--help" || word == "-h" || word == "--version";
}

// The commands' options that take the next argument as their value (unless
// given as --option=value).
bool takesValue(const std::string& option) {
    for (const char* o : {"--baud", "--parity", "--data-bits", "--stop-bits", "--flow", "--interval", "--for", "--paper"})
        if (option == o) return true;
    return false;
}

// How many operands (PORT, FILE) a command takes; list and scan take any number.
std::size_t operandLimit(const std::string& command) {
    // For print the two operands are PORT and FILE. SIZE_MAX stands for no limit, which no operand
    // list can exceed.
    if (command == "print") return 2;
    if (command == "list" || command == "scan") return SIZE_MAX;
    return 1;
}

// The operands after the command beyond what it takes, in the order given.
// Everything after "--" is an operand: the parser would read an option there
// as an option of the whole program once the command's operands are filled.
std::vector<std::string> extraOperands(const std::vector<std::string>& given, std::size_t commandAt) {
    // Needs commandAt to be the index of a real command word. "info COM3 COM4" has the limit 1 and
    // gives {"COM4"}; "print COM3 -- -x y" has the limit 2 and gives {"y"}, as "-x" counts as an
    // operand after "--".
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (std::size_t i = commandAt + 1; i < given.size(); ++i) {
        const std::string& a = given[i];
        // A lone "-" is an operand, since print takes it as the name of standard input. An empty
        // word counts too, and testing it here keeps a[0] from being read on an empty string.
        if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
            operands.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (takesValue(a)) {
            // Steps over the option's value, so the 9600 of "--baud 9600" is not counted as an
            // operand.
            ++i;
        }
    }
    const std::size_t limit = operandLimit(given[commandAt]);
    if (operands.size() <= limit) return {};
    return {operands.begin() + static_cast<std::ptrdiff_t>(limit), operands.end()};
}

// A usage error: one line on standard error, or with --json one document on
// standard output that says what was wrong. Exit code 2.
ParseResult usageError(const std::string& message, bool json, const std::string& command) {
    ParseResult r;
    r.exitCode = 2;
    if (json) {
        using Doc = nlohmann::ordered_json;
        const Doc doc{{"tool", "tessvik-probe"},
                      {"version", TESSVIK_PROBE_VERSION},
                      {"command", command.empty() ? Doc(nullptr) : Doc(command)},
                      {"ok", false},
                      {"exit_code", 2},
                      {"failure",
                       {{"code", "usage"}, {"what", "usage error"}, {"cause", message}, {"system_error", nullptr}}}};
        r.out = doc.dump(2, ' ', false, Doc::error_handler_t::replace) + "\n";
    } else {
        r.err = "tessvik-probe: " + oneLine(message) + "\n";
    }
    return r;
}

// What the parser said, for people, with where to read more.
std::string parseErrorText(const CLI::ParseError& e, const std::string& command) {
    // Rewrites the parser's two wordings for surplus words and passes other messages on unchanged,
    // adding the help hint to both. "The following argument was not expected: -x" for info becomes
    // "unexpected argument: -x (see tessvik-probe info --help)".
    std::string text = e.what();
    for (const char* extras : {"The following argument was not expected: ",
                               "The following arguments were not expected: "}) {
        const std::string prefix = extras;
        if (text.rfind(prefix, 0) == 0)
            text = (prefix.find("arguments") != std::string::npos ? "unexpected arguments: " : "unexpected argument: ") +
                   text.substr(prefix.size());
    }
    return text + " (see tessvik-probe " + (command.empty() ? "" : command + " ") + "--help)";
}

// What the words say before CLI11 sees them: whether --json was asked for
// (wherever it is: it decides how a usage error is printed), and where the
// command is.
struct Prescan {
    bool wantsJson = false;
    bool helpOrVersion = false;
    std::string commandWord;
    std::size_t commandAt = 0;  // == given.size(): no command
};

// "/?" is --help on Windows, where it is how one asks a program for help
// (before "--"; after it, it is an operand like any other).
std::vector<std::string> withWindowsHelp(const std::vector<std::string>& given, System system) {
    std::vector<std::string> out = given;
    if (system != System::Windows) return out;
    for (std::string& a : out) {
        if (a == "--") break;
        if (a == "/?") a = "--help";
    }
    return out;
}

// The flags before "--" and the command word; a usage error the parser
// would get wrong or say in its own words (a value given to --json, an
// option whose value is missing, a word that is no command, operands too
// many, no command at all).
std::optional<ParseResult> prescan(const std::vector<std::string>& given, Prescan* found) {
    Prescan& p = *found;
    p.commandAt = given.size();
    // Any of them before "--" counts, also where an option expects its value.
    std::string flagWithValue;
    for (const std::string& a : given) {
        if (a == "--") break;
        if (a == "--json") p.wantsJson = true;
        if (isGlobal(a) && a != "--json") p.helpOrVersion = true;
        // The parser would read "--json=no" as no JSON and "--json=7" as JSON.
        if (a.rfind("--json=", 0) == 0 && flagWithValue.empty()) flagWithValue = a;
    }
    if (!flagWithValue.empty())
        return usageError("--json takes no value, not '" + flagWithValue + "'", p.wantsJson, "");
    for (std::size_t i = 0; i < given.size() && given[i] != "--"; ++i) {
        const std::string& a = given[i];
        // The parser would take the next word as the value of "--baud=".
        if (a.size() > 3 && a.back() == '=' && takesValue(a.substr(0, a.size() - 1)))
            return usageError(a.substr(0, a.size() - 1) + " needs a value after '=' (" + a + "VALUE or " +
                                  a.substr(0, a.size() - 1) + " VALUE)",
                              p.wantsJson, "");
        if (takesValue(a) && i + 1 < given.size() && (isGlobal(given[i + 1]) || given[i + 1] == "--"))
            return usageError(a + " needs a value, not '" + given[i + 1] + "'", p.wantsJson, "");
    }
    for (std::size_t i = 0; i < given.size() && p.commandAt == given.size(); ++i) {
        const std::string& a = given[i];
        if (a == "--") break;
        if (!a.empty() && a[0] != '-') {
            p.commandAt = i;
            p.commandWord = a;
        } else if (takesValue(a)) {
            ++i;  // its value is no command
        }
    }
    if (p.commandAt < given.size() && !isCommand(p.commandWord))
        return usageError("unknown command '" + p.commandWord + "'; the commands are " + kCommandList, p.wantsJson,
                          "");
    if (p.commandAt < given.size() && !p.helpOrVersion) {
        const std::vector<std::string> extra = extraOperands(given, p.commandAt);
        if (!extra.empty()) {
            std::string words;
            for (const std::string& w : extra) words += (words.empty() ? "" : " ") + w;
            return usageError(std::string(extra.size() == 1 ? "unexpected argument: " : "unexpected arguments: ") +
                                  words + " (see tessvik-probe " + p.commandWord + " --help)",
                              p.wantsJson, p.commandWord);
        }
    }
    if (p.commandAt == given.size() && !p.helpOrVersion)
        return usageError(std::string("no command given; the commands are ") + kCommandList +
                              " (see tessvik-probe --help)",
                          p.wantsJson, "");
    return std::nullopt;
}

// A command's options given before the command move after it ("--baud 9600
// info COM3" is "info COM3 --baud 9600"); the global flags stay in front.
std::vector<std::string> commandFirst(const std::vector<std::string>& given, const Prescan& p) {
    if (p.commandAt >= given.size()) return given;
    std::vector<std::string> args, moved;
    for (std::size_t i = 0; i < p.commandAt; ++i) (isGlobal(given[i]) ? args : moved).push_back(given[i]);
    args.push_back(p.commandWord);
    args.insert(args.end(), moved.begin(), moved.end());
    args.insert(args.end(), given.begin() + static_cast<std::ptrdiff_t>(p.commandAt) + 1, given.end());
    return args;
}

// The words as the parser leaves them, before they are checked.
struct Given {
    bool json = false;
    std::string portText, file = "-", paper = "80";
    std::vector<std::string> productIds, scanPorts;
    std::optional<std::string> intervalText, forText;
    SerialText serial;
};

// The argument table: the program's flags and one subcommand per command,
// in the order of Command.
std::vector<std::pair<CLI::App*, Command>> defineCommands(CLI::App& app, Given& g, System system) {
    app.set_version_flag("--version", "tessvik-probe " TESSVIK_PROBE_VERSION, "print the version and exit");
    app.require_subcommand(1);
    app.fallthrough();
    app.add_flag("--json", g.json, "print one JSON document instead of text (usage errors too)");
    app.footer("PORT is " + portFormsHelp(system) +
               ".\nA command's options may come before or after it.\nExit codes: 0 the printer answered and reports "
               "no error, 1 something is wrong with the printer, the port or the file, 2 usage error, 130 and 143 "
               "ended by Ctrl-C or SIGTERM (the port closed and its settings put back)" +
               std::string(system == System::Windows ? "" : ", 128 + n after the other signals that end a process") +
               ".");

    const std::string vendor = tessvik::kUsbVendorId;
    CLI::App* list = app.add_subcommand(
        "list", system == System::Windows
                    ? "USB printers of vendor " + vendor +
                          " (location, device path, whether each opens now), then the serial and parallel ports present"
                    : "USB printers of vendor " + vendor +
                          " (location, device node, whether each opens now), then the serial ports and USB printer "
                          "nodes present");
    list->add_option("PRODUCT_ID", g.productIds,
                     system == System::Windows
                         ? "USB product IDs (default: every Vid_" + vendor + "&Pid_* key)"
                         : "USB product IDs (default: every product of vendor " + vendor + " present)");

    CLI::App* info = app.add_subcommand(
        "info", "open as the host does, show serial number, firmware and one status poll in words, close");
    info->add_option("PORT", g.portText, "the port")->required();
    addSerialOptions(*info, g.serial);

    CLI::App* watch = app.add_subcommand(
        "watch", "poll as the host does and print a timestamped line when the status changes (Ctrl-C ends)");
    watch->add_option("PORT", g.portText, "the port")->required();
    watch->add_option("--interval", g.intervalText,
                      "milliseconds from one poll to the next, 0 to 3600000 (default 1000; a poll takes 250 at "
                      "least)");
    watch->add_option("--for", g.forText, "stop this many seconds after the start, whatever the printer does; more than 0 and at most 86400 (a day)");
    addSerialOptions(*watch, g.serial);

    CLI::App* print = app.add_subcommand(
        "print", "send a file's bytes (or standard input: -) as one print job; read whole first, at most 64 MiB");
    print->add_option("PORT", g.portText, "the port")->required();
    print->add_option("FILE", g.file, "the bytes to send, - for standard input")->required();
    addSerialOptions(*print, g.serial);

    CLI::App* testPage = app.add_subcommand(
        "test-page", "print a built-in page: version, port and settings, identity, status, date, a ruler, a cut");
    testPage->add_option("PORT", g.portText, "the port")->required();
    testPage->add_option("--paper", g.paper, "the roll's width in mm, 80 (48 characters a line, the default) or 58 (32)")
        ->check(CLI::IsMember({"58", "80"}));
    addSerialOptions(*testPage, g.serial);

    CLI::App* scan = app.add_subcommand(
        "scan", "find which serial ports have a printer and at which rate (9600 to 115200, 8N1; status requests "
                "only, never print data)");
    scan->add_option("PORT", g.scanPorts, "ports to try (default: every serial port present)");
    return {{list, Command::List}, {info, Command::Info},         {watch, Command::Watch},
            {print, Command::Print}, {testPage, Command::TestPage}, {scan, Command::Scan}};
}

// The words checked and turned into options; a usage error says what was wrong.
ParseResult toOptions(const Given& g, Command command, System system, const std::string& commandWord,
                      bool wantsJson) {
    const auto usage = [&](const std::string& message) { return usageError(message, wantsJson, commandWord); };
    Options options;
    options.json = g.json;
    options.command = command;

    std::optional<long long> baud;
    if (g.serial.baud && !(baud = wholeNumber(*g.serial.baud, 1, kBaudMax)))
        return usage("--baud takes a rate in baud from 1 to 4000000, not '" + *g.serial.baud + "'");
    if (g.intervalText) {
        const std::optional<long long> interval = wholeNumber(*g.intervalText, 0, kIntervalMaxMs);
        if (!interval)
            return usage("--interval takes milliseconds from 0 to 3600000 (an hour), not '" + *g.intervalText + "'");
        options.intervalMs = static_cast<int>(*interval);
    }
    if (g.forText && !(options.forSeconds = secondsValue(*g.forText)))
        return usage("--for takes seconds, more than 0 and at most 86400 (a day), not '" + *g.forText + "'");

    for (const std::string& product : g.productIds)
        if (const std::optional<std::string> wrong = productIdError(product)) return usage(*wrong);
    options.productIds = g.productIds;
    if (options.command == Command::Print && g.file.empty())
        return usage("FILE is an empty name; give the path of the file to print, or - for standard input");
    options.file = g.file;
    options.paperMm = g.paper == "58" ? 58 : 80;
    options.serial = toSerialOptions(g.serial, baud ? static_cast<int>(*baud) : 0);

    std::string error;
    if (options.command == Command::Scan) {
        for (const std::string& text : g.scanPorts) {
            const std::optional<PortName> port = parsePortName(text, system, &error);
            if (!port) return usage(error);
            if (port->form != PortForm::Com || port->network)
                return usage("scan tries serial ports only, not '" + text + "'");
            options.scanPorts.push_back(*port);
        }
    } else if (options.command != Command::List) {
        const std::optional<PortName> port = parsePortName(g.portText, system, &error);
        if (!port) {
            // print FILE PORT: the port came second.
            std::string ignored;
            if (options.command == Command::Print && g.file != "-" && parsePortName(g.file, system, &ignored))
                return usage("PORT '" + g.portText + "' is no port and FILE '" + g.file +
                             "' looks like one: the port comes first (tessvik-probe print PORT FILE)");
            return usage(error);
        }
        options.port = *port;
        if (options.serial.any() && (port->form != PortForm::Com || port->network))
            return usage("serial options apply to serial ports only, not to '" + g.portText + "'");
    }
    ParseResult result;
    result.options = options;
    return result;
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& asGiven, System system) {
    const std::vector<std::string> given = withWindowsHelp(asGiven, system);
    Prescan found;
    if (std::optional<ParseResult> refused = prescan(given, &found)) return *refused;

    CLI::App app{"Find, check and test an ESC/POS receipt printer the way the Java host's library sees it.",
                 "tessvik-probe"};
    Given words;
    const std::vector<std::pair<CLI::App*, Command>> commands = defineCommands(app, words, system);
    // CLI11's parse of a vector takes the words last first (it pops them off
    // its back, as it does with argv reversed), so they are handed over
    // reversed.
    const std::vector<std::string> args = commandFirst(given, found);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() != 0)
            return usageError(parseErrorText(e, found.commandWord), found.wantsJson, found.commandWord);
        ParseResult result;
        std::ostringstream out, err;  // --help, --version
        app.exit(e, out, err);
        result.out = out.str();
        result.err = err.str();
        return result;
    }
    Command command = Command::Info;
    for (const auto& [subcommand, which] : commands)
        if (subcommand->parsed()) command = which;
    return toOptions(words, command, system, found.commandWord, found.wantsJson);
}

}  // namespace probe
