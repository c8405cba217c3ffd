/*
 * Reads argv from left to right into Options, then checks the options that depend on one another.
 * parseCommandLine strips the dashes, splits off a value given after '=', and offers the name
 * first to applyFlag and then, if one of the two tables lists it, to applyValue, which hands
 * printer settings on to applySetting. Network options wait as text in NetworkText, so --tcp-drop
 * may come before --tcp; checkNetwork turns them into options.tcp at the end. The helpers report
 * errors as strings, empty when all is well, and usageError turns the first one into exit status
 * 2.
 */
#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "help_text.h"
#include "line_settings.h"
#include "printer_settings.h"
#include "pty_line.h"

namespace vp {

namespace {

int usageError(const std::string& message) {
    std::fprintf(stderr, "virtual_printer: %s\n(see virtual_printer --help)\n", message.c_str());
    return 2;
}

// The options that are settings (printer_settings' keys) and the others that take a value.
const char* const kSettingOptions[] = {
    "status", "scenario", "serial-reply", "firmware-reply", "serial-text", "firmware-text",
    "reply-delay-ms", "status-delay-ms", "answer-gap-ms", "reply-stall-ms", "unsolicited", "unsolicited-ms",
    "asb-ms", "reading", "pause-every-ms", "pause-ms", "read-every-ms", "read-bytes", "drop-every-ms",
    "close-idle-ms", "close-after-job-ms", "seed",
};
// A name absent from both tables is refused as unknown before applyValue sees it, so a new branch
// there needs an entry here too.
const char* const kOtherValueOptions[] = {
    "link", "record", "control", "log", "show-settings", "rate", "rate-mismatch",
    "tcp", "tcp-drop", "tcp-vanish", "preview-dir", "paper", "receipt-idle-ms",
};

// Taking the array by reference lets N be deduced, so the tables need no end marker. The
// comparison is of text, not pointers, because name is a std::string.
template <std::size_t N>
bool oneOf(const std::string& name, const char* const (&list)[N]) {
    for (const char* s : list)
        if (name == s) return true;
    return false;
}

// The network options as given; checked once the whole line is read.
struct NetworkText {
    // Unset means the option was not given; "--tcp=" gives a set but empty port, which isNumber
    // then refuses.
    std::optional<std::string> port, drop, vanish;
    bool smallWindow = false;
};

// Accepts bare digits only: no sign, space or empty text. The digit limit also keeps the
// std::stoul and std::stoull calls made afterwards from throwing out_of_range, as 5 or 12 digits
// always fit.
bool isNumber(const std::string& text, std::size_t maxDigits) {
    return !text.empty() && text.size() <= maxDigits && text.find_first_not_of("0123456789") == std::string::npos;
}

// An option without a value; false when `name` is none.
bool applyFlag(const std::string& name, Options& options, NetworkText& network) {
    if (name == "silent") options.config.silent = true;
    else if (name == "close-idle-reset") options.config.closeIdleReset = true;
    else if (name == "tcp-small-window") network.smallWindow = true;
    else return false;
    return true;
}

// An option with its value; an error message, or empty.
std::string applyValue(const std::string& name, const std::string& value, Options& options, NetworkText& network) {
    if (name == "link") options.link = value;
    else if (name == "record") options.record = value;
    else if (name == "control") options.control = value;
    else if (name == "log") options.logPath = value;
    else if (name == "rate") {
        char* end = nullptr;
        long& rate = options.lineRate.rate;
        rate = std::strtol(value.c_str(), &end, 10);
        // Comparing the number's own text with the input refuses spellings strtol would take, such
        // as "+9600" or "09600", and an overflowing value, which strtol clamps to a different
        // number.
        if (value.empty() || *end != '\0' || rate <= 0 || std::to_string(rate) != value)
            return "--rate needs a rate in baud, got '" + value + "'";
    } else if (name == "rate-mismatch") {
        if (value != "silent" && value != "noise") return "--rate-mismatch is silent or noise, got '" + value + "'";
        options.lineRate.noise = value == "noise";
    } else if (name == "tcp") network.port = value;
    else if (name == "tcp-drop") network.drop = value;
    else if (name == "tcp-vanish") network.vanish = value;
    else if (name == "preview-dir") options.preview.dir = value;
    else if (name == "paper") {
        if (!(options.preview.paperWidth = paperDots(value))) return "--paper is 58 or 80";
    } else if (name == "receipt-idle-ms") {
        char* end = nullptr;
        const long ms = std::strtol(value.c_str(), &end, 10);
        // An overflowing number is clamped by strtol to a long far outside this range, so it is
        // refused here and the cast to int below cannot lose anything.
        if (value.empty() || *end || ms < 1 || ms > 3600000) return "--receipt-idle-ms needs 1..3600000";
        options.preview.idleMs = static_cast<int>(ms);
    } else {
        return applySetting(options.config, name, value);
    }
    return {};
}

// The network options, checked against each other and the rest.
std::string checkNetwork(const NetworkText& network, Options& options) {
    if (network.port) {
        // The digit test must come first, since std::stoul throws on text without digits. "70000"
        // passes it and is refused by the range, so the cast to 16 bits is exact.
        if (!isNumber(*network.port, 5) || std::stoul(*network.port) > 65535) return "--tcp needs a port number 0-65535";
        options.tcp = TcpOptions{};
        options.tcp->port = static_cast<std::uint16_t>(std::stoul(*network.port));
        if (!options.link.empty()) return "--tcp and --link exclude each other";
        if (options.lineRate.rate != 0) return "--rate needs a pty line, not --tcp";
    }
    if (network.drop) {
        // options.tcp is filled only by the --tcp block above, so that block has to run before
        // this test and the one for --tcp-vanish.
        if (!options.tcp) return "--tcp-drop needs --tcp";
        if (!isNumber(*network.drop, 12)) return "--tcp-drop needs a byte count";
        options.tcp->dropAfter = static_cast<std::size_t>(std::stoull(*network.drop));
    }
    if (network.vanish) {
        if (!options.tcp) return "--tcp-vanish needs --tcp";
        if (*network.vanish != "once" && *network.vanish != "always") return "--tcp-vanish is once or always";
        options.tcp->vanish = *network.vanish == "once" ? TcpLine::Vanish::Once : TcpLine::Vanish::Always;
    }
    if (options.link.empty() && !options.tcp) return "--link PATH or --tcp PORT is required";
    if (std::string error = checkConfig(options.config); !error.empty()) return error;
    const PrinterConfig& config = options.config;
    if (!options.tcp) {
        // On a pty line, the first entry that is set names the option in the message.
        const std::pair<bool, const char*> networkOnly[] = {
            {network.smallWindow, "--tcp-small-window"},
            {config.dropEveryMs > 0, "--drop-every-ms"},
            {config.closeIdleMs > 0, "--close-idle-ms"},
            {config.closeAfterJobMs > 0, "--close-after-job-ms"},
        };
        for (const auto& [set, option] : networkOnly)
            if (set) return std::string(option) + " needs --tcp";
        return {};
    }
    // A printer started to stop reading shuts its window soon, as a real one does.
    options.tcp->smallWindow = network.smallWindow || config.reading != PrinterConfig::Reading::Always ||
                               config.pauseEveryMs > 0;
    return {};
}

}  // namespace

std::optional<int> parseCommandLine(int argc, char** argv, Options& options) {
    NetworkText network;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) return usageError("unexpected argument '" + arg + "'");
        std::string name = arg.substr(2), value;
        // Only the first '=' splits, so "--link=a=b" gives the name "link" and the value "a=b".
        const std::size_t eq = name.find('=');
        const bool inlineValue = eq != std::string::npos;
        if (inlineValue) {
            // The value is copied out before resize cuts it off the name.
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "help") {
            std::fputs(kHelpText, stdout);
            return 0;
        }
        if (applyFlag(name, options, network)) {
            if (inlineValue) return usageError("--" + name + " takes no value");
            continue;
        }
        if (!oneOf(name, kSettingOptions) && !oneOf(name, kOtherValueOptions))
            return usageError("unknown option '" + arg + "'");
        if (!inlineValue) {
            if (i + 1 >= argc) return usageError("--" + name + " needs a value");
            // The next argument is taken as it stands, even one starting with "--": "--link --tcp"
            // makes "--tcp" the link path.
            value = argv[++i];
        }
        // Ends the parse at once, like --help: later arguments are not read and checkNetwork does
        // not run.
        if (name == "show-settings") return showSettings(value.c_str());
        if (std::string error = applyValue(name, value, options, network); !error.empty()) return usageError(error);
    }
    if (std::string error = checkNetwork(network, options); !error.empty()) return usageError(error);
    if (!options.link.empty()) {
        if (std::string what = notALink(options.link); !what.empty()) {
            std::fprintf(stderr, "virtual_printer: --link %s: exists and is %s; not replaced\n", options.link.c_str(),
                         what.c_str());
            return 2;
        }
    }
    return std::nullopt;
}

}  // namespace vp
