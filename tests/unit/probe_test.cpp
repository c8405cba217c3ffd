// tessvik-probe's own logic: the argument table, the status table, PORT
// forms and the JSON document, the last through whole commands on the fake
// platform.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "child_process.h"
#include "commands.h"
#include "fake_platform.h"
#include "port_test.h"
#include "options.h"
#include "port_name.h"
#include "port_slots.h"
#include "printer_commands.h"
#include "report.h"
#include "shell_word.h"
#include "status_words.h"
#include "test_page.h"

namespace {

using namespace probe;
using fake::bytes;
using fake::text;
using fake::operator+;
using nlohmann::json;

// ---------------------------------------------------------------- arguments

struct ArgCase {
    // The words after the program name, already split. An empty list stands for the bare command
    // without any words, which is a usage error with code 2.
    std::vector<std::string> args;
    int exitCode;           // 0 with options, or the code without
    // Compared as a whole string with what outcome() builds, so an option that turns up unasked
    // fails a case just as a missing one does. The parts come in outcome()'s order, not in the
    // order typed: "--baud 9600 info COM3" still gives "info port=COM3 baud=9600".
    const char* expect;     // a fact of the outcome, see below
};

// How a parse came out, in one line, so each case names what it expects.
std::string outcome(const ParseResult& r) {
    // Help, version and usage errors all come back without options; the code is what tells them
    // apart, "exit 0" for the first two and "exit 2" for a mistake. Returning here also keeps the
    // dereference below valid.
    if (!r.options) return "exit " + std::to_string(r.exitCode);
    const Options& o = *r.options;
    std::string s = std::string(commandName(o.command));
    if (o.json) s += " json";
    // List and scan take any number of operands, which land in productIds and scanPorts instead of
    // port, so port is left out for them. A USB port has an empty name at this stage, which is why
    // its row expects a bare "port=".
    if (o.command != Command::List && o.command != Command::Scan) s += " port=" + o.port.name;
    for (const std::string& id : o.productIds) s += " id=" + id;
    for (const PortName& p : o.scanPorts) s += " try=" + p.name;
    // The line settings are optional values, and a part is added just for those that were given. A
    // row such as "info port=COM3" therefore also proves that the parser filled in no rate, parity
    // or flow by itself.
    if (o.serial.baud) s += " baud=" + std::to_string(*o.serial.baud);
    if (o.serial.parity) s += " parity=" + std::to_string(*o.serial.parity);
    if (o.serial.dataBits) s += " data=" + std::to_string(*o.serial.dataBits);
    // Parity and stop bits appear as the stored code, not as typed: "--stop-bits 1.5" reads
    // stop=1, "--stop-bits 2" reads stop=2, "--parity even" reads parity=2 and "--parity none"
    // reads parity=0.
    if (o.serial.stopBits) s += " stop=" + std::to_string(*o.serial.stopBits);
    if (o.serial.flow) s += " flow=" + *o.serial.flow;
    if (o.command == Command::Watch) {
        // The interval has a default, so it is printed even when the command line has none: "watch
        // COM3" gives interval=1000. The duration has no default and shows up just when --for was
        // given.
        s += " interval=" + std::to_string(o.intervalMs);
        // The cast drops the fraction, so "--for 0.5" prints for=0. That row shows that half a
        // second is accepted, while the row with "--for 0" is refused with exit 2.
        if (o.forSeconds) s += " for=" + std::to_string(static_cast<int>(*o.forSeconds));
    }
    if (o.command == Command::Print) s += " file=" + o.file;
    return s;
}

// The rows go through parseCommandLine alone and no command is run, so the fake platform plays no
// part. An option that outcome() does not print is invisible to this table: a new option needs a
// part there as well as rows here.
TEST(ProbeArguments, TableOfCommandLines) {
    // Limits are tested in pairs, the last value accepted and the first one refused: 4000000 and
    // 4000001 for --baud, 3600000 and 3600001 for --interval, 86400 and 86400.01 for --for. A
    // changed limit has to move both rows of its pair.
    const ArgCase cases[] = {
        {{"list"}, 0, "list"},
        {{"list", "0055", "0056", "--json"}, 0, "list json id=0055 id=0056"},
        {{"--json", "info", "COM3"}, 0, "info json port=COM3"},
        {{"info", "COM3", "--json"}, 0, "info json port=COM3"},
        {{"info", "com12"}, 0, "info port=\\\\.\\com12"},
        {{"info", "\\\\.\\COM12"}, 0, "info port=\\\\.\\COM12"},
        {{"info", "LPT1"}, 0, "info port=LPT1"},
        {{"info", "usb:0055@Port_#0001.Hub_#0002"}, 0, "info port="},
        {{"info", "COM3", "--baud", "38400", "--parity", "even", "--data-bits", "7", "--stop-bits", "1.5", "--flow",
          "xon/xoff"},
         0, "info port=COM3 baud=38400 parity=2 data=7 stop=1 flow=xon/xoff"},
        {{"info", "COM3", "--stop-bits=2", "--flow=hardware", "--parity=none"}, 0,
         "info port=COM3 parity=0 stop=2 flow=hardware"},
        {{"watch", "COM3"}, 0, "watch port=COM3 interval=1000"},
        {{"watch", "COM3", "--interval", "500", "--for", "10"}, 0, "watch port=COM3 interval=500 for=10"},
        {{"print", "COM3", "job.bin"}, 0, "print port=COM3 file=job.bin"},
        {{"print", "LPT1", "-"}, 0, "print port=LPT1 file=-"},
        {{"test-page", "COM3", "--baud", "9600"}, 0, "test-page port=COM3 baud=9600"},
        {{"scan"}, 0, "scan"},
        {{"scan", "COM3", "COM4", "--json"}, 0, "scan json try=COM3 try=COM4"},
        // help and version: exit 0 without running anything
        {{"--help"}, 0, "exit 0"},
        {{"info", "--help"}, 0, "exit 0"},
        {{"scan", "-h"}, 0, "exit 0"},
        {{"--version"}, 0, "exit 0"},
        // usage errors: exit 2
        {{}, 2, "exit 2"},
        {{"frobnicate"}, 2, "exit 2"},
        {{"info"}, 2, "exit 2"},
        {{"info", "COM3", "COM4"}, 2, "exit 2"},
        {{"info", "PRN"}, 2, "exit 2"},
        {{"info", "COM0"}, 2, "exit 2"},
        {{"info", "COM3", "--baud", "fast"}, 2, "exit 2"},
        {{"info", "COM3", "--baud", "-9600"}, 2, "exit 2"},
        {{"info", "COM3", "--parity", "sometimes"}, 2, "exit 2"},
        {{"info", "COM3", "--data-bits", "9"}, 2, "exit 2"},
        {{"info", "COM3", "--stop-bits", "3"}, 2, "exit 2"},
        {{"info", "COM3", "--flow", "Hardware"}, 2, "exit 2"},
        {{"info", "LPT1", "--baud", "9600"}, 2, "exit 2"},
        {{"info", "usb:0055@x", "--flow", "hardware"}, 2, "exit 2"},
        {{"info", "COM3", "--bogus"}, 2, "exit 2"},
        {{"watch", "COM3", "--interval", "-1"}, 2, "exit 2"},
        {{"watch", "COM3", "--for", "0"}, 2, "exit 2"},
        {{"print", "COM3"}, 2, "exit 2"},
        {{"scan", "LPT1"}, 2, "exit 2"},
        {{"scan", "tcp:127.0.0.1:9100"}, 2, "exit 2"},
        {{"info", "tcp:127.0.0.1:9100"}, 0, "info port=tcp:127.0.0.1:9100"},
        {{"info", "tcp:127.0.0.1:9100", "--baud", "9600"}, 2, "exit 2"},
        {{"list", "--baud", "9600"}, 2, "exit 2"},
        // a command's options before the command are taken as if after it
        {{"--baud", "9600", "info", "COM3"}, 0, "info port=COM3 baud=9600"},
        {{"--interval=200", "--json", "watch", "COM3"}, 0, "watch json port=COM3 interval=200"},
        {{"--for", "0.5", "watch", "COM3"}, 0, "watch port=COM3 interval=1000 for=0"},
        {{"--baud", "9600", "list"}, 2, "exit 2"},
        // numbers: the stated ranges, nothing a parser would let through
        {{"info", "COM3", "--baud", "4000000"}, 0, "info port=COM3 baud=4000000"},
        {{"info", "COM3", "--baud", "4000001"}, 2, "exit 2"},
        {{"info", "COM3", "--baud", "0"}, 2, "exit 2"},
        {{"info", "COM3", "--baud", "9600.5"}, 2, "exit 2"},
        {{"info", "COM3", "--baud", "99999999999999999999999"}, 2, "exit 2"},
        {{"watch", "COM3", "--interval", "3600000"}, 0, "watch port=COM3 interval=3600000"},
        {{"watch", "COM3", "--interval", "3600001"}, 2, "exit 2"},
        {{"watch", "COM3", "--interval", "-0"}, 2, "exit 2"},
        {{"watch", "COM3", "--interval", "+5"}, 2, "exit 2"},
        {{"info", "COM3", "--baud", "+9600"}, 2, "exit 2"},
        {{"info", "COM3", "--baud", "-0"}, 2, "exit 2"},
        {{"list", "0055", "0a7F"}, 0, "list id=0055 id=0a7F"},
        {{"list", "zzzz"}, 2, "exit 2"},
        {{"list", "-1"}, 2, "exit 2"},
        {{"list", "055"}, 2, "exit 2"},
        {{"list", "00550"}, 2, "exit 2"},
        {{"list", "0055", "0x55"}, 2, "exit 2"},
        {{"watch", "COM3", "--for", "86400"}, 0, "watch port=COM3 interval=1000 for=86400"},
        {{"watch", "COM3", "--for", "86400.01"}, 2, "exit 2"},
        {{"watch", "COM3", "--for", "nan"}, 2, "exit 2"},
        {{"watch", "COM3", "--for", "inf"}, 2, "exit 2"},
        {{"watch", "COM3", "--for", "1e9"}, 2, "exit 2"},
        {{"watch", "COM3", "--for", "-5"}, 2, "exit 2"},
        {{"watch", "COM3", "--for", ""}, 2, "exit 2"},
        // print with FILE and PORT swapped
        {{"print", "job.bin", "COM3"}, 2, "exit 2"},
        // after "--" every word is an operand, an option's name too
        {{"print", "COM3", "--", "-x"}, 0, "print port=COM3 file=-x"},
        {{"info", "COM3", "--", "--json"}, 2, "exit 2"},
        {{"info", "COM3", "--baud", "78278", "--parity", "even", "--", "--json"}, 2, "exit 2"},
        {{"info", "--", "COM3", "--json"}, 2, "exit 2"},
        {{"print", "COM3", "job.bin", "--", "--json"}, 2, "exit 2"},
        {{"scan", "--", "COM3", "COM4"}, 0, "scan try=COM3 try=COM4"},
    };
    for (const ArgCase& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // The system is an argument instead of the one the test was built for, so COM and LPT
        // names parse the same way wherever the tests run.
        const ParseResult r = parseCommandLine(c.args, System::Windows);
        // With options present the result's own exit code is not looked at; 0 then simply means
        // that there is a command to run.
        EXPECT_EQ(r.options ? 0 : r.exitCode, c.exitCode);
        EXPECT_EQ(outcome(r), c.expect);
        // Help and version also lack options but end with 0, so the demand for a message is
        // limited to code 2.
        if (!r.options && r.exitCode == 2) {
            EXPECT_FALSE(r.err.empty()) << "a usage error says why";
        }
    }
}

// What a person reads for a usage error: one line that names the mistake.
TEST(ProbeArguments, UsageMessagesSayWhatWasWrong) {
    struct Case {
        std::vector<std::string> args;
        System system;
        // A null pointer means that the wording is not checked here, just that the line is refused
        // with code 2.
        const char* message;  // the whole line after "tessvik-probe: ", or its start (ending in "...")
    };
    // Both rows with a null message carry --json as an option, so their error is a JSON document
    // and not a line of text. In the row where --json follows "--" it is an operand, and the
    // message is plain text again.
    const Case cases[] = {
        {{"frobnicate"}, System::Windows,
         "unknown command 'frobnicate'; the commands are list, info, watch, print, test-page and scan"},
        {{"--json", "frobnicate", "COM3"}, System::Windows, nullptr},
        {{}, System::Windows, "no command given; the commands are ..."},
        {{"info", "COM3", "--baud", "fast"}, System::Windows, "--baud takes a rate in baud from 1 to 4000000, not 'fast'"},
        {{"list", "zzzz"}, System::Windows, "a USB product ID is 4 hex digits, as list prints it (e.g. 0055), not 'zzzz'"},
        {{"list", std::string(100000, '7')}, System::Linux,
         "a USB product ID is 4 hex digits, as list prints it (e.g. 0055), not 100000 characters"},
        {{"watch", "COM3", "--for", "nan"}, System::Windows,
         "--for takes seconds, more than 0 and at most 86400 (a day), not 'nan'"},
        {{"watch", "COM3", "--for", "90000"}, System::Windows,
         "--for takes seconds, more than 0 and at most 86400 (a day), not '90000'"},
        {{"watch", "COM3", "--interval", "-1"}, System::Windows,
         "--interval takes milliseconds from 0 to 3600000 (an hour), not '-1'"},
        {{"info", "COM3", "--bogus"}, System::Windows, "unexpected argument: --bogus (see tessvik-probe info --help)"},
        {{"info", "COM3", "--", "--json"}, System::Windows, "unexpected argument: --json (see tessvik-probe info --help)"},
        {{"info", "/dev/ttyS0", "--json=960A0"}, System::Linux, "--json takes no value, not '--json=960A0'"},
        {{"info", "COM3", "--json=no"}, System::Windows, "--json takes no value, not '--json=no'"},
        {{"--baud=", "print", "COM3", "job.txt"}, System::Windows,
         "--baud needs a value after '=' (--baud=VALUE or --baud VALUE)"},
        {{"print", "COM3", "job.txt", "--parity="}, System::Windows,
         "--parity needs a value after '=' (--parity=VALUE or --parity VALUE)"},
        {{"--baud", "--json", "print", "COM3", "job.txt"}, System::Windows, nullptr},
        {{"print", "COM3", "job.txt", "--flow", "--"}, System::Windows, "--flow needs a value, not '--'"},
        // a name given with control characters stays one line and drives no terminal
        {{"print", "COM3", "job.txt", "ex\ntra", "\x1b[31mred"}, System::Windows,
         "unexpected arguments: ex\\x0Atra \\x1B[31mred (see tessvik-probe print --help)"},
        {{"bad\ncmd"}, System::Windows, "unknown command 'bad\\x0Acmd'; ..."},
        {{"info", "/dev/ttyS0", "extra", "more"}, System::Linux,
         "unexpected arguments: extra more (see tessvik-probe info --help)"},
        {{"info", "ttyS0"}, System::Linux, "PORT 'ttyS0': a port is its device path: did you mean /dev/ttyS0? ..."},
        {{"info", "usb/lp0"}, System::Linux, "PORT 'usb/lp0': a port is its device path: did you mean /dev/usb/lp0? ..."},
        {{"print", "job.bin", "/dev/ttyUSB0"}, System::Linux,
         "PORT 'job.bin' is no port and FILE '/dev/ttyUSB0' looks like one: the port comes first (tessvik-probe "
         "print PORT FILE)"},
        {{"print", "job.bin", "COM3"}, System::Windows, "PORT 'job.bin' is no port and FILE 'COM3' looks like one: ..."},
        {{"print", "\\\\.\\COM12", ""}, System::Windows,
         "FILE is an empty name; give the path of the file to print, or - for standard input"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ParseResult r = parseCommandLine(c.args, c.system);
        ASSERT_FALSE(r.options.has_value());
        EXPECT_EQ(r.exitCode, 2);
        // Past this point the error is known to be text. The JSON form has its own test,
        // WithJsonAUsageErrorIsOneDocument.
        if (!c.message) continue;
        // The message belongs on the error stream; anything in out would mix with the results of a
        // caller that reads standard output.
        EXPECT_EQ(r.out, "");
        const std::string expected = c.message;
        const std::string got = r.err;
        // This has to be an ASSERT: the comparison below cuts at offset 15, the length of
        // "tessvik-probe: ", and substr throws when the string is shorter than that.
        ASSERT_EQ(got.rfind("tessvik-probe: ", 0), 0u) << got;
        // The count is what proves the escaping. Given "ex\ntra", a message that copied the name
        // as it is would hold two line breaks; written as \x0A it leaves just the one at the end.
        EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << "one line: " << got;
        // For a message ending in "..." just the text before the dots is compared, so "no command
        // given; the commands are ..." is matched up to the space after "are" and the list may
        // grow. The size is tested first because subtracting 3 from a shorter length would wrap
        // around.
        if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...")
            EXPECT_EQ(got.substr(15, expected.size() - 3), expected.substr(0, expected.size() - 3));
        else
            EXPECT_EQ(got, "tessvik-probe: " + expected + "\n");
    }
}

// Here the whole error moves from err to out, in the same form as a failed command's document. The
// rows place --json before an unknown command, after a missing port and where another option's
// value is due, since a caller that asked for JSON must be able to parse whatever comes back.
TEST(ProbeArguments, WithJsonAUsageErrorIsOneDocument) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "frobnicate"}, {"info", "--json"}, {"watch", "COM3", "--for", "inf", "--json"},
          {"--json"}, {"info", "COM3", "--json", "--bogus"}, {"info", "COM0", "--json"},
          // --json where an option expects its value still asks for JSON
          {"", "--parity", "--json"}, {"info", "COM3", "--baud", "--json"}, {"--for", "--json", "watch", "COM3"}}) {
        std::string line;
        for (const std::string& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const ParseResult r = parseCommandLine(args, System::Windows);
        ASSERT_FALSE(r.options.has_value());
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "");
        // The last argument turns exceptions off, so text that is not JSON gives a discarded
        // value. The ASSERT below then shows the raw output and stops before the keys are read.
        const json doc = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["exit_code"], 2);
        EXPECT_EQ(doc["failure"]["what"], "usage error");
        EXPECT_FALSE(doc["failure"]["cause"].get<std::string>().empty());
    }
}

// Names are looked for, not the wording around them, so help texts can be rewritten freely as long
// as each command and option in these lists stays mentioned.
TEST(ProbeArguments, HelpNamesEveryCommandAndVersionPrintsTheProjectVersion) {
    const ParseResult help = parseCommandLine({"--help"}, System::Windows);
    for (const char* command : {"list", "info", "watch", "print", "test-page", "scan", "--json", "--version"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    // The serial line options are looked for in the help of info, a command that takes them, and
    // not in the general help.
    const ParseResult info = parseCommandLine({"info", "--help"}, System::Windows);
    for (const char* option : {"--baud", "--parity", "--data-bits", "--stop-bits", "--flow"})
        EXPECT_NE(info.out.find(option), std::string::npos) << option;
    // "/?" is Windows' own way to ask: the same help, exit 0; on Linux it is no command.
    const ParseResult slashQuestion = parseCommandLine({"/?"}, System::Windows);
    EXPECT_FALSE(slashQuestion.options.has_value());
    EXPECT_EQ(slashQuestion.exitCode, 0);
    // Comparing with the output of --help, rather than with a fixed text, keeps the two ways of
    // asking for help from drifting apart.
    EXPECT_EQ(slashQuestion.out, help.out);
    EXPECT_EQ(parseCommandLine({"info", "/?"}, System::Windows).out, info.out);
    EXPECT_EQ(parseCommandLine({"/?"}, System::Linux).exitCode, 2);
    // The expected number comes from the same build definition that the JSON documents are checked
    // against in run(), so a new release needs no edit here.
    EXPECT_EQ(parseCommandLine({"--version"}, System::Windows).out,
              std::string("tessvik-probe ") + TESSVIK_PROBE_VERSION + "\n");
}

// ---------------------------------------------------------------- PORT forms

TEST(ProbePortNames, FormsPerSystem) {
    // For a refused text the form and name are not compared; those rows hold Com and an empty name
    // just to fill the fields.
    struct Case {
        const char* text;
        System system;
        bool ok;
        PortForm form;
        const char* name;
    };
    // The name is what gets opened, so it can differ from the text. COM3 and com9 stay as typed,
    // while COM12 becomes \\.\COM12, because Windows opens ports from COM10 up only with that
    // prefix; a prefix that was typed is kept. USB rows have no name, since product ID and
    // location identify the device, and tcp: rows are filed under Com.
    const Case cases[] = {
        {"COM3", System::Windows, true, PortForm::Com, "COM3"},
        {"com9", System::Windows, true, PortForm::Com, "com9"},
        {"COM12", System::Windows, true, PortForm::Com, "\\\\.\\COM12"},
        {"\\\\.\\COM12", System::Windows, true, PortForm::Com, "\\\\.\\COM12"},
        {"COM255", System::Windows, true, PortForm::Com, "\\\\.\\COM255"},
        {"LPT1", System::Windows, true, PortForm::Lpt, "LPT1"},
        {"\\\\.\\LPT2", System::Windows, true, PortForm::Lpt, "\\\\.\\LPT2"},
        {"usb:0055@Port_#0001.Hub_#0002", System::Windows, true, PortForm::Usb, ""},
        {"usb:0055@$", System::Windows, true, PortForm::Usb, ""},
        {"/dev/ttyUSB0", System::Linux, true, PortForm::Com, "/dev/ttyUSB0"},
        {"/tmp/printer", System::Linux, true, PortForm::Com, "/tmp/printer"},
        {"/dev/usb/lp0", System::Linux, true, PortForm::Lpt, "/dev/usb/lp0"},
        {"usb:0055@Port_#0001.Hub_#0002", System::Linux, true, PortForm::Usb, ""},
        {"COM0", System::Windows, false, PortForm::Com, ""},
        {"COM256", System::Windows, false, PortForm::Com, ""},
        {"COM03", System::Windows, false, PortForm::Com, ""},
        {"COM", System::Windows, false, PortForm::Com, ""},
        {"COM3x", System::Windows, false, PortForm::Com, ""},
        {"/dev/ttyS0", System::Windows, false, PortForm::Com, ""},
        {"COM3", System::Linux, false, PortForm::Com, ""},
        {"ttyUSB0", System::Linux, false, PortForm::Com, ""},
        {"usb:0055", System::Windows, false, PortForm::Com, ""},
        {"usb:@here", System::Windows, false, PortForm::Com, ""},
        {"usb:0055@", System::Windows, false, PortForm::Com, ""},
        {"usb:012345678901234567890123456@x", System::Windows, false, PortForm::Com, ""},
        {"usb:zzzz@Port_#0001.Hub_#0002", System::Windows, false, PortForm::Com, ""},
        {"usb:55@Port_#0001.Hub_#0002", System::Linux, false, PortForm::Com, ""},
        {"usb:0a7F@$", System::Linux, true, PortForm::Usb, ""},
        {"tcp:192.168.1.50:9100", System::Windows, true, PortForm::Com, "tcp:192.168.1.50:9100"},
        {"TCP:printer.local:9100", System::Linux, true, PortForm::Com, "TCP:printer.local:9100"},
        {"tcp:[::1]:9100", System::Linux, true, PortForm::Com, "tcp:[::1]:9100"},
        {"tcp:printer:0", System::Windows, false, PortForm::Com, ""},
        {"tcp:printer", System::Windows, false, PortForm::Com, ""},
        {"", System::Windows, false, PortForm::Com, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.system == System::Windows ? " (Windows)" : " (Linux)"));
        std::string error;
        const std::optional<PortName> port = parsePortName(c.text, c.system, &error);
        // Stops the test before port is dereferenced below. Streaming the error shows why a text
        // that ought to parse was turned down.
        ASSERT_EQ(port.has_value(), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.text), std::string::npos) << "the message names the argument: " << error;
            continue;
        }
        EXPECT_EQ(port->form, c.form);
        EXPECT_EQ(port->name, c.name);
        // The typed text is kept beside the opened name, so messages can repeat the user's own
        // words: for COM12 shown is "COM12" although name has the prefix.
        EXPECT_EQ(port->shown, c.text);
    }
    std::string error;
    // The second @ checks where the text is split. What stands before the first one is the product
    // ID, and the rest, "@x" included, stays in the location.
    const PortName usb = *parsePortName("usb:0055@Port_#0001.Hub_#0002@x", System::Windows, &error);
    EXPECT_EQ(usb.productId, "0055");
    EXPECT_EQ(usb.location, "Port_#0001.Hub_#0002@x") << "the location is everything after the first @";
}

// ---------------------------------------------------------------- status table

std::vector<std::string> words(const DecodedStatus& d) {
    // Just the words, in decoding order, so that a test can compare them with a literal list.
    // Severity and spoken text are dropped here and checked through hasProblem() and statusLine().
    std::vector<std::string> out;
    for (const StatusWord& w : d.words) out.push_back(w.word);
    return out;
}

// The cases come from kStatusBits itself, so a new row is covered without an edit here. For the
// same reason a wrong word or severity in the table would go unnoticed; the literal bytes and
// words in RepliesAsPrintersSendThem are there to catch that.
TEST(ProbeStatusTable, EveryBitOfTheTableDecodes) {
    // One case per row: that row's bit set in an otherwise quiet reply.
    const std::vector<std::uint8_t> quiet{0x12, 0x12, 0x12, 0x12};
    for (const StatusBit& bit : kStatusBits) {
        SCOPED_TRACE(bit.whenSet);
        std::vector<std::uint8_t> reply = quiet;
        // n counts the requests from 1, so the reply to request n stands at index n - 1. The quiet
        // byte 0x12 holds just the fixed bits; with bit 3 set it becomes 0x1A, the byte that the
        // offline case below sends as its first reply.
        reply[bit.n - 1] |= bit.mask;
        const DecodedStatus d = decodeStatus(reply.data(), reply.size());
        const std::vector<std::string> got = words(d);
        EXPECT_NE(std::find(got.begin(), got.end(), bit.whenSet), got.end());
        // The other three replies are quiet, so a problem can come from this row alone. The
        // equality works both ways: a row that is a note or a warning must leave hasProblem()
        // false.
        EXPECT_EQ(d.hasProblem(), bit.severity == Severity::Problem);
        // Some rows have a word for either state, such as online and offline. With the bit set,
        // the word for the clear state has to disappear, or the printer would be called both at
        // once.
        if (bit.whenClear) {
            EXPECT_EQ(std::find(got.begin(), got.end(), bit.whenClear), got.end());
        }
    }
    // Each row is a bit of its own reply: no two rows share a bit.
    for (std::size_t i = 0; i < kStatusBits.size(); ++i)
        for (std::size_t j = i + 1; j < kStatusBits.size(); ++j)
            if (kStatusBits[i].n == kStatusBits[j].n) {
                // A shared bit would make one condition produce two words. Rows of different
                // replies may use the same bit: bit 3 means offline in the first reply and a
                // cutter error in the third, hence the comparison of n first.
                EXPECT_EQ(kStatusBits[i].mask & kStatusBits[j].mask, 0);
            }
    // No row touches the fixed bits (1, 4 set; 0, 7 clear).
    for (const StatusBit& bit : kStatusBits) EXPECT_EQ(bit.mask & 0x93, 0) << bit.whenSet;
}

TEST(ProbeStatusTable, RepliesAsPrintersSendThem) {
    struct Case {
        const char* what;
        // Position matters: the first byte answers request 1. A shorter reply leaves the last
        // requests without an answer.
        std::vector<std::uint8_t> reply;
        std::vector<std::string> words;
        bool problem;
        // Request numbers counted from 1, not indexes. An entry in either list makes the status a
        // problem even when no decoded word is one: the reply 12 12 reads online, yet counts as a
        // problem because requests 3 and 4 got nothing.
        std::vector<int> unanswered, implausible;
        const char* said;  // for the person at the till: plain words and what to do
    };
    // The spoken line is more than the words joined. For paper out, 0x1A gives offline, 0x32 gives
    // "printing stopped: paper end" and 0x72 gives "paper end"; the line folds the second into the
    // reason for being offline and adds what to do. In the noise row 0xE5 and 0x7F break the fixed
    // bits, and the two quiet replies between them add no word, so the list of words is empty.
    const Case cases[] = {
        {"well", {0x12, 0x12, 0x12, 0x12}, {"drawer closed", "online"}, false, {}, {}, "drawer closed, online"},
        {"drawer open", {0x16, 0x12, 0x12, 0x12}, {"drawer open", "online"}, false, {}, {}, "drawer open, online"},
        {"offline", {0x1A, 0x12, 0x12, 0x12}, {"drawer closed", "offline"}, true, {}, {}, "drawer closed, offline"},
        {"cover open", {0x1A, 0x16, 0x12, 0x12}, {"drawer closed", "offline", "cover open"}, true, {}, {},
         "drawer closed, offline because the cover is open, cover open: close the cover"},
        {"paper near end", {0x12, 0x12, 0x12, 0x1E}, {"drawer closed", "online", "paper near end"}, false, {}, {},
         "drawer closed, online, paper near end: have a new roll ready"},
        {"paper out",
         {0x1A, 0x32, 0x12, 0x72},
         {"drawer closed", "offline", "printing stopped: paper end", "paper end"},
         true,
         {},
         {},
         "drawer closed, offline because the paper is out, paper out: load a roll"},
        {"cutter jam", {0x1A, 0x52, 0x1A, 0x12}, {"drawer closed", "offline", "error", "cutter error"}, true, {}, {},
         "drawer closed, offline because of an error, cutter error: open the cover, clear the paper from the cutter, "
         "close the cover"},
        {"offline, no reason given", {0x1A}, {"drawer closed", "offline"}, true, {2, 3, 4}, {},
         "drawer closed, offline, the printer did not say why it is offline, the printer did not say whether it has "
         "an error, the printer did not say whether it has paper"},
        {"two bytes only", {0x12, 0x12}, {"drawer closed", "online"}, true, {3, 4}, {},
         "drawer closed, online, the printer did not say whether it has an error, the printer did not say whether "
         "it has paper"},
        {"nothing", {}, {}, true, {1, 2, 3, 4}, {},
         "the printer did not say whether it is online, the printer did not say why it is offline, the printer did "
         "not say whether it has an error, the printer did not say whether it has paper"},
        {"noise", {0xE5, 0x12, 0x7F, 0x12}, {}, true, {}, {1, 3},
         "the printer's answer to whether it is online is garbled, the printer's answer to whether it has an error "
         "is garbled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In the "nothing" row the vector is empty and data() may be null, so decodeStatus must
        // not read through the pointer when the size is 0.
        const DecodedStatus d = decodeStatus(c.reply.data(), c.reply.size());
        EXPECT_EQ(words(d), c.words);
        EXPECT_EQ(d.hasProblem(), c.problem);
        EXPECT_EQ(d.unanswered, c.unanswered);
        EXPECT_EQ(d.implausible, c.implausible);
        EXPECT_EQ(statusLine(d), c.said);
    }
}

// A network printer's answers are placed in order by the library: of two
// answers to four requests, which requests they answer is not known, so
// nothing is decoded and the count is said.
TEST(ProbeStatusTable, PartialNetworkAnswersAreCountedNotPlaced) {
    // The second byte shows why position is needed: 0x16 as the answer to request 1 means that the
    // drawer is open, as the answer to request 2 that the cover is open. With the third argument
    // true and just two bytes, neither reading may be chosen.
    const std::vector<std::uint8_t> two{0x12, 0x16};
    const DecodedStatus d = decodeStatus(two.data(), two.size(), true);
    EXPECT_TRUE(d.words.empty());
    // The list of unanswered requests stays empty because naming them would be a guess. The
    // shortfall is given as a number instead, 4 - 2 = 2, and still makes the status a problem.
    EXPECT_TRUE(d.unanswered.empty());
    EXPECT_EQ(d.missing, 2);
    EXPECT_TRUE(d.hasProblem());
    const std::vector<std::uint8_t> four{0x16, 0x12, 0x12, 0x12};
    // With four answers to four requests the order is settled, so decoding works as for other
    // ports: 0x16 gives "drawer open" and "online", two words.
    EXPECT_EQ(decodeStatus(four.data(), four.size(), true).words.size(), 2u);
}

// Counting over the whole byte range catches a check that is too loose as well as one that is too
// strict; the single values below then show which bits matter.
TEST(ProbeStatusTable, PlausibleBytesAreThoseWithTheFixedBits) {
    int plausible = 0;
    // The counter is an int because a byte would wrap from 255 to 0 and the loop would not end.
    // Each true result adds 1.
    for (int b = 0; b < 256; ++b) plausible += plausibleStatusByte(static_cast<std::uint8_t>(b));
    // With four bits fixed, the other four are free, which leaves 2 to the power 4 = 16 bytes.
    EXPECT_EQ(plausible, 16);  // four fixed bits of eight
    EXPECT_TRUE(plausibleStatusByte(0x12));
    EXPECT_TRUE(plausibleStatusByte(0x7E));
    // Each value breaks the pattern in its own way: 0x13 has bit 0 set, 0x92 has bit 7 set, 0x10
    // lacks bit 1, 0x02 lacks bit 4, 0x00 lacks both set bits and 0xFF has both forbidden ones.
    for (std::uint8_t b : {0x00, 0x13, 0x92, 0x10, 0x02, 0xFF}) EXPECT_FALSE(plausibleStatusByte(b)) << int(b);
}

// ---------------------------------------------------------------- JSON documents

// The port fixture's checks afterwards: no handle left open or closed twice,
// no key open, the lock free.
class ProbeDocument : public porttest::PortTest {
protected:
    // Runs a command line and parses what it printed.
    // watch --json: one JSON record a line, the document last.
    std::vector<json> runLines(const std::vector<std::string>& args, int expectedExit) {
        const ParseResult parsed = parseCommandLine(args, System::Windows);
        EXPECT_TRUE(parsed.options.has_value()) << parsed.err;
        // The ASSERT macros need a function returning void, so this returns an empty list by hand;
        // a caller has to check for that before it takes the last record.
        if (!parsed.options) return {};
        ::testing::internal::CaptureStdout();
        // Nothing may return between the start of the capture and the call that fetches the text,
        // or standard output would stay redirected for the tests that follow.
        const int code = runCommand(*parsed.options);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, expectedExit);
        std::vector<json> records;
        std::size_t at = 0;
        while (at < out.size()) {
            const std::size_t end = out.find('\n', at);
            EXPECT_NE(end, std::string::npos) << "every record ends its line";
            // A line that is not JSON gives a discarded value, which the next check reports
            // because it is no object. If the last line break is missing, end is npos and substr
            // simply takes the rest.
            records.push_back(json::parse(out.substr(at, end - at), nullptr, false));
            EXPECT_TRUE(records.back().is_object()) << out.substr(at, end - at);
            // Without the test for npos, adding 1 would wrap to 0 and the loop would read the
            // output from the start again, forever.
            at = end == std::string::npos ? out.size() : end + 1;
        }
        return records;
    }

    // Runs a command for which one document is expected and checks what every such document must
    // hold: exit code, ok, tool and version. The tests then look just at their own parts. Devices
    // have to be set up on os beforehand.
    json run(const std::vector<std::string>& args, int expectedExit) {
        const ParseResult parsed = parseCommandLine(args, System::Windows);
        EXPECT_TRUE(parsed.options.has_value()) << parsed.err;
        if (!parsed.options) return json{};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int code = runCommand(*parsed.options);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, expectedExit);
        EXPECT_EQ(err, "") << "JSON mode writes nothing else";
        // The whole output has to be one JSON value; a second document or a stray line after it
        // makes the parse fail.
        json doc = json::parse(out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << out;
        // The document is not const, so a missing key reads as null and fails the comparison
        // instead of being an invalid access.
        EXPECT_EQ(doc["exit_code"], expectedExit);
        // ok is tied to the exit code, so a document cannot report success while the process
        // reports failure.
        EXPECT_EQ(doc["ok"], expectedExit == 0);
        EXPECT_EQ(doc["tool"], "tessvik-probe");
        EXPECT_EQ(doc["version"], TESSVIK_PROBE_VERSION);
        return doc;
    }
};

TEST_F(ProbeDocument, InfoOnAWorkingPrinter) {
    fake::Device& printer = os.device("COM3");
    // The first byte gives a drawer that is open, a note, and the last gives paper near its end, a
    // warning. Neither is a problem, so the command must still end with 0 and status.ok must be
    // true.
    printer.status = fake::Answers::always(bytes({0x16, 0x12, 0x12, 0x1E}));
    // The reply is the header byte 5F, the text and a closing 0. The expected "bytes" below stop
    // at 32, the last character, so the closing 0 is not reported.
    printer.serialNumber = fake::Answers::always(text("_SN-42") + bytes({0}));
    printer.firmware = fake::Answers::always(text("_FW 1.0") + bytes({0}));

    const json doc = run({"info", "COM3", "--baud", "19200", "--json"}, 0);
    EXPECT_EQ(doc["command"], "info");
    EXPECT_EQ(doc["failure"], nullptr);
    EXPECT_EQ(doc["port"], (json{{"given", "COM3"}, {"kind", "serial"}, {"name", "COM3"}}));
    EXPECT_EQ(doc["settings"]["baud"], 19200);
    // text as a person reads it (no header byte), the reply as the host gets it beside it
    EXPECT_EQ(doc["identity"]["serial_number"],
              (json{{"text", "SN-42"}, {"framed", true}, {"raw_text", "_SN-42"}, {"bytes", "5F 53 4E 2D 34 32"}}));
    EXPECT_EQ(doc["identity"]["firmware_version"]["text"], "FW 1.0");
    const json& status = doc["status"];
    EXPECT_EQ(status["answered"], true);
    EXPECT_EQ(status["bytes"], "16 12 12 1E");
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["unanswered"], json::array());
    // The words follow the order of the replies, so the first comes from the answer to request 1
    // and the last from the answer to request 4, with "online" between them.
    EXPECT_EQ(status["words"][0], (json{{"word", "drawer open"}, {"severity", "note"}, {"said", "drawer open"}}));
    EXPECT_EQ(status["words"].back(), (json{{"word", "paper near end"},
                                            {"severity", "warning"},
                                            {"said", "paper near end: have a new roll ready"}}));
    EXPECT_EQ(status["said"], "drawer open, online, paper near end: have a new roll ready");
    // The durations differ from run to run, so just their type is checked.
    for (const char* key : {"open_and_identity", "poll", "total"}) EXPECT_TRUE(doc["time_ms"][key].is_number());
    EXPECT_EQ(printer.printedBytes, fake::Bytes{}) << "info sends no print data";
}

// A device that sends text of its own (a modem, a console) where the serial
// number's reply is due: that text is no serial number. The printer frames its
// reply as 5F, text, 00 within 50 bytes.
TEST_F(ProbeDocument, AnIdentityReplyNotInThePrintersFramingIsNoIdentity) {
    struct Case {
        const char* what;
        fake::Bytes reply;
        bool framed;
        // A JSON value instead of a string, so that a row can expect null: without proper framing
        // the document gives no text at all, not an empty one.
        json text;
    };
    // The header byte and these 49 letters fill the 50 bytes exactly, so a closing 0 could come no
    // earlier than byte 51, outside the allowed length.
    const std::string fortyNine(49, 'A');
    const Case cases[] = {
        {"framed", text("_SN-42") + bytes({0}), true, "SN-42"},
        {"text of its own", text("READY> ok\r\n"), false, nullptr},
        {"text of its own, then a NUL", text("AT OK") + bytes({0}), false, nullptr},
        {"a header but no NUL in 50 bytes", text("_" + fortyNine), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The platform is not reset between the rows, so all three answers are set anew each time.
        // The status and the firmware reply are good in every row, which leaves the serial
        // number's reply as the only difference.
        fake::Device& printer = os.device("COM3");
        printer.status = fake::Answers::always(bytes({0x12, 0x12, 0x12, 0x12}));
        printer.serialNumber = fake::Answers::always(c.reply);
        printer.firmware = fake::Answers::always(text("_FW 1.0") + bytes({0}));
        // An unframed identity is no failure: the printer answered its status requests, so the
        // command ends with 0.
        const json doc = run({"info", "COM3", "--json"}, 0);
        EXPECT_EQ(doc["identity"]["serial_number"]["framed"], c.framed);
        EXPECT_EQ(doc["identity"]["serial_number"]["text"], c.text);
        // The replies are judged one by one; a bad serial number must not take the firmware
        // version with it.
        EXPECT_EQ(doc["identity"]["firmware_version"]["framed"], true);
    }
}

TEST_F(ProbeDocument, FailuresCarryTheSystemError) {
    // Four ways to fail, each with its own wording: the open is denied, the port does not exist,
    // the printer is silent, or it answers and reports a problem. They share one fixture but use
    // different ports, so no setting of one reaches the next.
    os.device("COM4").openError = fake::kAccessDenied;
    json doc = run({"info", "COM4", "--json"}, 1);
    EXPECT_EQ(doc["failure"]["what"], "cannot open COM4");
    // The command line is parsed as on Windows, but the cause is worded for the system the test
    // runs on, so the expected text is fetched for kThisSystem and not written out.
    EXPECT_EQ(doc["failure"]["cause"], openFailureCause(tessvik::platform::ErrorKind::AccessDenied, kThisSystem));
    EXPECT_EQ(doc["failure"]["system_error"]["code"], 5);
    EXPECT_EQ(doc["failure"]["system_error"]["kind"], "access-denied");
    // A port that did not open has no status at all. That differs from COM5 below, which opens but
    // stays silent and has a status with answered false.
    EXPECT_FALSE(doc.contains("status"));

    // COM9 was not set up on the fake platform, so opening it fails as for a port that does not
    // exist.
    doc = run({"info", "COM9", "--json"}, 1);
    EXPECT_EQ(doc["failure"]["system_error"]["kind"], "not-found");

    os.device("COM5").status = fake::Answers::silence();
    doc = run({"info", "COM5", "--json"}, 1);
    EXPECT_EQ(doc["failure"]["what"], "no answer from COM5");
    // The calls themselves worked and the printer merely kept silent, so there is no system error
    // to show; the key is there and holds null.
    EXPECT_EQ(doc["failure"]["system_error"], nullptr);
    EXPECT_EQ(doc["status"]["answered"], false);

    os.device("COM6").status = fake::Answers::always(bytes({0x1A, 0x32, 0x12, 0x72}));
    doc = run({"info", "COM6", "--json"}, 1);
    EXPECT_EQ(doc["failure"]["what"], "COM6 reports a problem");
    // The cause gives just the trouble. The full status line for these bytes starts with "drawer
    // closed", which would not help anyone looking for the reason.
    EXPECT_EQ(doc["failure"]["cause"], "the printer says: offline because the paper is out, paper out: load a roll");
    EXPECT_EQ(doc["failure"]["code"], "printer-problem");
}

TEST_F(ProbeDocument, UsbProductNotInstalledOrNotAtThatLocation) {
    // The registry of the fresh platform holds no key for this product, so the lookup fails before
    // any location is compared.
    json doc = run({"info", "usb:0099@Port_#0001.Hub_#0001", "--json"}, 1);
    EXPECT_EQ(doc["port"]["product_id"], "0099");
    EXPECT_NE(doc["failure"]["cause"].get<std::string>().find(kThisSystem == System::Windows ? "not installed"
                                                                                          : "not present"),
              std::string::npos)
        << doc["failure"];

    // The key has the form that addUsbPrinter writes, but neither a symbolic name nor a device is
    // added: the location differs from the one asked for, so the lookup has nothing to open. The
    // message should then tell the user where the product is.
    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_0471&Pid_0055\\5&abc&0&1";
    os.setText(key, "LocationInformation", "Port_#0002.Hub_#0001");
    doc = run({"info", "usb:0055@Port_#0001.Hub_#0001", "--json"}, 1);
    EXPECT_NE(doc["failure"]["cause"].get<std::string>().find("installed at: Port_#0002.Hub_#0001"),
              std::string::npos)
        << doc["failure"];
}

TEST_F(ProbeDocument, AStatusWhoseFirstByteIsZeroIsNamedAsSuch) {
    fake::Device& printer = os.device("COM3");
    // The other three bytes are quiet and well formed, so the leading 0 is the only thing wrong
    // with this answer.
    printer.status = fake::Answers::always(bytes({0x00, 0x12, 0x12, 0x12}));
    const json doc = run({"info", "COM3", "--json"}, 1);
    EXPECT_EQ(doc["failure"]["what"], "COM3 answered with a 0 byte first");
    EXPECT_NE(doc["failure"]["cause"].get<std::string>().find("00 12 12 12"), std::string::npos) << doc["failure"];
    // The cause must not blame the line speed, which would send the user to a setting that has
    // nothing to do with it.
    EXPECT_EQ(doc["failure"]["cause"].get<std::string>().find("wrong rate"), std::string::npos) << doc["failure"];
    EXPECT_EQ(doc["status"]["bytes"], "00 12 12 12");
    // The bytes are still shown although they do not count as handed to the host, so the user can
    // see what arrived.
    EXPECT_EQ(doc["status"]["handed_to_host"], false);

    printer.status = fake::Answers::always(bytes({0x00}));
    EXPECT_EQ(run({"info", "COM3", "--json"}, 1)["status"]["bytes"], "00");
}

TEST_F(ProbeDocument, PrintRefusesAFileItCannotReadWholeAndOpensNothing) {
    // The printer is present and would accept the job, so any attempt to open it would be counted
    // in opens. The check for 0 after the loop therefore proves that the file is examined first.
    fake::Device& printer = os.device("LPT1");
    const std::string dir = ::testing::TempDir() + "probe_print_dir";
    std::filesystem::create_directories(dir);
    const std::string large = ::testing::TempDir() + "probe_print_large.bin";
    { std::ofstream(large, std::ios::binary); }
    // README: "The whole job is read before the port is opened, at most 64 MiB".
    const std::uintmax_t oneTooMany = 64u * 1024 * 1024 + 1;
    // resize_file needs a file that exists, so the block above creates it and closes the stream
    // first. The size is 67108865 bytes, one more than 64 MiB.
    std::filesystem::resize_file(large, oneTooMany);  // sparse: no disk used
    struct Case {
        std::string file;
        std::string cause;  // its start
    };
    const Case cases[] = {
        {"/nonexistent/job.bin", "no such file"},
        {dir, "it is a directory"},
        {large, std::to_string(oneTooMany) + " bytes: a job may have at most 64 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const json doc = run({"print", "LPT1", c.file, "--json"}, 1);
        EXPECT_NE(doc["failure"]["what"].get<std::string>().find(c.file), std::string::npos) << doc["failure"];
        // Searching backwards from position 0 can match only at the start, so this tests how the
        // cause begins and leaves its ending free.
        EXPECT_EQ(doc["failure"]["cause"].get<std::string>().rfind(c.cause, 0), 0u) << doc["failure"];
    }
    EXPECT_EQ(printer.opens, 0) << "the port is not opened for a job that cannot be read";
    std::filesystem::remove(large);
    std::filesystem::remove(dir);
}

TEST_F(ProbeDocument, PrintSendsTheFileAsOneJob) {
    fake::Device& printer = os.device("LPT1");
    const std::string path = ::testing::TempDir() + "probe_print_job.bin";
    // The job is 10 bytes of command and text plus 70000 letters, 70010 in all. That is more than
    // 65536, so a write cut off at that size would show up as missing bytes.
    const std::string job = std::string("\x1B@receipt\n") + std::string(70000, 'x');
    { std::ofstream(path, std::ios::binary) << job; }
    // The stream in the block above is closed by now, so the whole job is on disk before the
    // command reads it.
    const json doc = run({"print", "LPT1", path, "--json"}, 0);
    EXPECT_EQ(doc["bytes"], job.size());
    EXPECT_EQ(doc["written"], true);
    EXPECT_EQ(printer.printedBytes, fake::Bytes(job.begin(), job.end()));
    std::filesystem::remove(path);
}

// Network printers: every failure says what a network printer needs, never
// rates, scan, --baud, null-modem cables or symlinks.
TEST_F(ProbeDocument, NetworkMessages) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Called after the fixture was reset, so each case builds the network it needs from
        // nothing.
        std::function<void(fake::FakePlatform&)> arrange;
        int exit;
        // Also decides which checks run: the empty text marks the case that must succeed.
        std::string failureWhat;  // "": no failure
        std::string causeHas;
    };
    const std::string job = (std::filesystem::temp_directory_path() / "tessvik-probe-net-job.bin").string();
    {
        std::ofstream out(job, std::ios::binary);
        out << std::string(3000, 'r');
    }
    // The platform knows a network printer by host and port, without the "tcp:" that the user
    // types.
    const auto printer = [](fake::FakePlatform& os) -> fake::Device& { return os.device("printer.lan:9100"); };
    // Setting up printer.lan at port 9100 is what separates two failures: port 9101 of that host
    // is refused, while nowhere.lan does not resolve. The overlong name gets through the parser,
    // since run() demands parsed options, and fails when it is opened.
    const Case cases[] = {
        {"well", {"info", "tcp:printer.lan:9100"}, [&](fake::FakePlatform& os) { printer(os); }, 0, "", ""},
        {"name does not resolve", {"info", "tcp:nowhere.lan:9100"}, [](fake::FakePlatform&) {}, 1,
         "cannot connect to tcp:nowhere.lan:9100", "does not resolve"},
        {"refused", {"info", "tcp:printer.lan:9101"}, [&](fake::FakePlatform& os) { printer(os); }, 1,
         "cannot connect to tcp:printer.lan:9101", "refused"},
        {"connect never answered", {"info", "tcp:10.0.0.9:9100"},
         [](fake::FakePlatform& os) { os.route("10.0.0.9:9100").kind = fake::Route::Kind::NoAnswer; }, 1,
         "cannot connect to tcp:10.0.0.9:9100", "no answer to the connect within 3 s"},
        {"accepts, never answers", {"info", "tcp:printer.lan:9100"},
         [&](fake::FakePlatform& os) { printer(os).status = fake::Answers::silence(); }, 1,
         "no answer from tcp:printer.lan:9100", "takes the connection but does not answer"},
        {"garbled", {"info", "tcp:printer.lan:9100"},
         [&](fake::FakePlatform& os) { printer(os).status = fake::Answers::always(bytes({0xE5, 0x7F, 0x9C, 0xE5})); },
         1, "garbled answer from tcp:printer.lan:9100", "another device listens"},
        {"name too long", {"info", "tcp:receipt-printer-7.shop.lan:9100"}, [](fake::FakePlatform&) {}, 1,
         "cannot open tcp:receipt-printer-7.shop.lan:9100", "IP address"},
        {"print, gone after the status exchange every time", {"print", "tcp:printer.lan:9100", job},
         [&](fake::FakePlatform& os) {
             // Every connection: it reads the status request, then nothing more.
             fake::Device& d = printer(os);
             // 12 bytes is the length of the four status requests together, so the exchange before
             // the job goes through and the job itself is what gets stuck.
             d.stopReadingAfterBytes = 12;
             // Without this a new connection could carry the job through; with it each one ends in
             // the same place, and the command has to admit that the job was not written.
             d.everyConnection = true;
             d.resetAfterStopMs = 100;
         },
         1, "the job of 3000 bytes was not written to tcp:printer.lan:9100", "did not confirm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework calls SetUp and TearDown once around the test. Calling them here in
        // reverse order closes the previous case with its leak checks and opens a fresh platform
        // for the next, so the calls still pair up at the end.
        TearDown();
        SetUp();
        c.arrange(os);
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const json doc = run(args, c.exit);
        EXPECT_EQ(doc["port"]["kind"], "tcp");
        if (c.failureWhat.empty()) {
            EXPECT_EQ(doc["failure"], nullptr);
            EXPECT_EQ(doc["port"]["host"], "printer.lan");
            EXPECT_EQ(doc["port"]["port"], 9100);
            EXPECT_EQ(doc["status"]["connected"], true);
            continue;
        }
        // Stops the case before the cause is converted to a string, which throws if the value is
        // missing or of another type.
        ASSERT_TRUE(doc["failure"].is_object()) << doc;
        EXPECT_EQ(doc["failure"]["what"], c.failureWhat);
        const std::string cause = doc["failure"]["cause"];
        EXPECT_NE(cause.find(c.causeHas), std::string::npos) << cause;
        // These are substring searches, so "rate" would also be found inside a word such as
        // "separate"; keep that in mind when wording a network message.
        for (const char* serialWord : {"scan", "--baud", "null-modem", "symlink", "rate", "--flow"})
            EXPECT_EQ(cause.find(serialWord), std::string::npos) << serialWord << " in: " << cause;
        // The row is recognised by its description, so renaming it in the table means changing the
        // text here too.
        if (std::string(c.what) == "print, gone after the status exchange every time") {
            EXPECT_EQ(doc["written"], false);
        }
    }
    std::filesystem::remove(job);

    // info's settings line says what it is.
    TearDown();
    SetUp();
    printer(os);
    // The settings line belongs to the plain output. run() cannot be used for it, since it expects
    // a JSON document.
    const ParseResult parsed = parseCommandLine({"info", "tcp:printer.lan:9100"}, System::Windows);
    ASSERT_TRUE(parsed.options.has_value());
    ::testing::internal::CaptureStdout();
    runCommand(*parsed.options);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("settings       network connection (no line settings)"), std::string::npos) << out;
}

// watch: a network printer that went away shows as disconnected, with why.
TEST_F(ProbeDocument, WatchShowsANetworkPrinterThatWentAwayAsDisconnected) {
    fake::Device& printer = os.device("printer.lan:9100");
    // 54 bytes in all, so the connection outlives the opening and two polls. That is why the first
    // status record has to show the printer as connected.
    printer.dropAfterBytes = 30 + 12 + 12;  // the identity query and two polls' requests
    // The first connect has to work for the watch to begin; the later failure keeps the printer
    // from coming back and hiding the loss.
    os.failCall(fake::Op::Connect, 2, true);
    // With a poll each 100 ms, one second leaves room for about ten, well beyond the two that are
    // served before the connection drops.
    const std::vector<json> records =
        runLines({"watch", "tcp:printer.lan:9100", "--interval", "100", "--for", "1", "--json"}, 1);
    ASSERT_FALSE(records.empty());
    const json& doc = records.back();
    std::vector<json> changes;
    for (const json& r : records)
        if (r["event"] == "status") changes.push_back(r);
    // At least two records are needed, or the first and the last would be the same one and could
    // not show a change from connected to disconnected.
    ASSERT_GE(changes.size(), 2u) << doc;
    EXPECT_EQ(changes[0]["connected"], true);
    EXPECT_EQ(changes.back()["connected"], false);
    EXPECT_EQ(doc["failure"]["code"], "connection-lost");
    EXPECT_EQ(doc["failure"]["what"], "lost the connection to tcp:printer.lan:9100");
}

// ---------------------------------------------------------------- test page

TEST(ProbeTestPage, HoldsTheFactsAndEndsWithACut) {
    // The values fill the fields in their declared order. The serial number ends in a control byte
    // that must not reach the printer as it is: the page is expected to show "SN?".
    TestPageFacts facts{"1.2.3", "COM3", "9600 baud", "SN\x01", "_FW", "online", "2026-01-02 03:04:05"};
    // No width is given, so the default applies. The 48-digit ruler expected below shows it to be
    // the width of 80 mm paper.
    const std::vector<std::uint8_t> page = buildTestPage(facts);
    const std::string text(page.begin(), page.end());
    // ESC @ resets the printer, so the page does not inherit a font or an alignment from the job
    // before it.
    EXPECT_EQ(text.substr(0, 2), "\x1B\x40");
    for (const char* fact : {"version 1.2.3", "port:      COM3", "settings:  9600 baud", "serial no: SN?",
                             "firmware:  _FW", "status:    online", "printed:   2026-01-02 03:04:05",
                             "123456789012345678901234567890123456789012345678"})
        EXPECT_NE(text.find(fact), std::string::npos) << fact;
    EXPECT_EQ(text.substr(text.size() - 3), "\x1D\x56\x01");
    // The page holds no real-time command: it cannot be taken for a status request.
    EXPECT_EQ(text.find("\x10\x04"), std::string::npos);
}

// On either roll no line is longer than the paper holds (a wrapped line
// would break in mid-word), the facts wrap between their words, and the
// ruler is a line long.
TEST(ProbeTestPage, FitsEachPaperWidth) {
    // The values are chosen to be awkward. The status text has 73 characters and needs wrapping on
    // both papers; the port has 34 without a space, so on the 32-column roll it cannot fit on one
    // line even by itself.
    const TestPageFacts facts{"1.2.3",
                              "/dev/serial/by-id/usb-printer-if00",
                              "baud 19200, stop_bits 2, flow hardware",
                              "VP2026-0001",
                              "VPFW 1.04",
                              "12 12 12 1E  drawer closed, online, paper near end: have a new roll ready",
                              "2026-01-02 03:04:05"};
    for (const auto& [paper, columns, ruler] :
         {std::tuple<int, std::size_t, std::string>{58, 32, "12345678901234567890123456789012"},
          {80, 48, "123456789012345678901234567890123456789012345678"}}) {
        SCOPED_TRACE(paper);
        EXPECT_EQ(static_cast<std::size_t>(columnsForPaper(paper)), columns);
        const std::vector<std::uint8_t> page = buildTestPage(facts, columnsForPaper(paper));
        std::string text;
        // Control bytes other than the line break become a marker, so the printer commands can be
        // told from text in the next step.
        for (std::uint8_t b : page) text += b >= 0x20 || b == '\n' ? static_cast<char>(b) : '\x01';
        std::vector<std::string> lines;
        std::string words;
        // Takes the page line by line. What follows the last line break, where the cut command
        // stands, is not collected.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = text.substr(at, end - at);
            // Removes what stands before the last marker together with the marker, so command
            // bytes at the start of a line are not counted as columns. A line without a marker is
            // left whole.
            line.erase(0, line.find_last_of('\x01') == std::string::npos ? 0 : line.find_last_of('\x01') + 1);
            EXPECT_LE(line.size(), columns) << line;
            lines.push_back(line);
            // The lines are joined with spaces, and each word is later looked for with a space on
            // both sides. A word broken over two lines, "clo" and "sed,", would not be found, so
            // this proves that wrapping happens between words.
            words += line + " ";
        }
        EXPECT_NE(std::find(lines.begin(), lines.end(), ruler), lines.end());
        for (const char* word : {"drawer", "closed,", "online,", "paper", "near", "end:", "have", "a", "new", "roll",
                                 "ready", "stop_bits", "hardware"})
            EXPECT_NE(words.find(std::string(" ") + word + " "), std::string::npos) << word;
    }
}

#ifndef _WIN32
// The scan prints the command to run next with the port in it; the port name
// is outside input (a symlink's name), so a real /bin/sh must read the word
// back as exactly that one argument and run nothing else.
TEST(ProbeShellWord, SuggestedCommandGivesThePortBackToTheShellWhole) {
    // The process number in the name keeps two runs on the same machine out of each other's
    // directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tessvik-shell-word-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // This file comes into being only if the shell carries out one of the touch commands hidden in
    // the port names below.
    const std::string planted = (dir / "planted").string();
    const std::string cases[] = {
        "/dev/ttyUSB0",
        "/tmp/q/a b",
        "/tmp/q/it's",
        "/tmp/q/$(touch " + planted + ")",
        "/tmp/q/`touch " + planted + "`",
        "/tmp/q/x;touch " + planted,
        "/tmp/q/x|touch " + planted,
        "/tmp/q/\\\"*?[a]~&<>#!%^",
        "-x",
        "",
    };
    for (const std::string& port : cases) {
        // No value means that the name cannot be written as a word on one line; the names with
        // line breaks at the end of the test expect just that.
        const std::optional<std::string> word = asShellWord(port);
        ASSERT_TRUE(word.has_value()) << port;
        // The word as the person at the till runs it, in single quotes of
        // our own for the outer -c layer.
        std::string outer = "timeout 10 /bin/sh -c '";
        // printf repeats its format for each argument, so the bars count them: "/tmp/q/a b" must
        // print "/tmp/q/a b|", while a split word would print "/tmp/q/a|b|". A single quote inside
        // the outer quotes is written as '\'', which closes them, adds the quote and opens them
        // again.
        for (const char c : std::string("printf \"%s|\" ") + *word) outer += c == '\'' ? std::string("'\\''") : std::string(1, c);
        outer += "'";
        FILE* pipe = ::popen(outer.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string got;
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) got.append(buffer, n);
        // The pipe has been read to its end by now. A status of 0 also shows that the time limit
        // did not strike, as it would if a stray quote left the shell waiting.
        EXPECT_EQ(::pclose(pipe), 0) << port;
        EXPECT_EQ(got, port + "|") << "sh split or changed " << port << " written as " << *word;
    }
    EXPECT_FALSE(std::filesystem::exists(planted)) << "a port name ran a command";
    // Comes after the look for the planted file, which would be deleted along with the directory.
    std::filesystem::remove_all(dir);
    for (const char* control : {"/tmp/q/a\nb", "/tmp/q/a\rb"})
        EXPECT_FALSE(asShellWord(control).has_value()) << "a line break in a printed command line";
}
#endif

// ---------------------------------------------------------------- child processes

// The scan hands each port name (a registry value on Windows: outside input)
// to a child's command line; the child's runtime must split it back into
// exactly that one argument. Expected forms from the Windows command-line
// rules: backslashes are literal except before a quote, where each is doubled
// and the quote escaped.
TEST(ProbeChildProcess, CommandLineQuotingGivesEachArgumentBackWhole) {
    // Quotes are added just where needed: plain names stay as they are, while an empty argument
    // becomes "" so that it does not vanish. In a\"b the backslash before the quote is doubled and
    // the quote gets one of its own, three in a row. The backslash at the end of "ends in \" is
    // doubled because the closing quote follows it, while those in \\.\COM12 meet no quote and
    // stay single.
    const std::pair<std::string, std::string> cases[] = {
        {"COM3", "COM3"},
        {"\\\\.\\COM12", "\\\\.\\COM12"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"ends in \\", "\"ends in \\\\\""},
        {"COM3\" --baud 1", "\"COM3\\\" --baud 1\""},
    };
    // The last pair shows what is at stake: left unescaped, the quote in the port name would end
    // the argument early and the child would see --baud as an option of its own.
    for (const auto& [arg, quoted] : cases) EXPECT_EQ(quotedForCommandLine(arg), quoted) << arg;
}

}  // namespace
