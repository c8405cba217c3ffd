/*
 * Turns setting text into a PrinterConfig and holds answers back until their time comes.
 * parseControl splits a control text into key=value lines, hands each setting to applySetting, and
 * runs checkConfig once at the end, because some settings are only valid in pairs. Errors travel
 * as text, an empty string meaning success, and a caller's configuration changes only when the
 * input was accepted. ReplyQueue is separate from the parsing: push fixes an answer's due time,
 * and takeDue or takeOne releases it once the clock, in microseconds, has reached that time.
 */
#include "printer_settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace vp {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns a view into the caller's text, so that text must outlive the result. The casts matter
// because std::isspace is undefined for negative char values, which bytes above 0x7F can be.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

using StatusArray = std::array<std::optional<std::uint8_t>, 4>;

struct Scenario {
    const char* name;
    StatusArray status;
};

// Each row gives the status bytes for n = 1 to 4 in order, so paper-out answers 0x1A to n=1, 0x32
// to n=2 and 0x72 to n=4.
const Scenario kScenarios[] = {
    {"well", {0x12, 0x12, 0x12, 0x12}},
    {"drawer-open", {0x16, 0x12, 0x12, 0x12}},
    {"offline", {0x1A, 0x12, 0x12, 0x12}},
    {"cover-open", {0x12, 0x16, 0x12, 0x12}},
    {"paper-near-end", {0x12, 0x12, 0x12, 0x1E}},
    {"paper-out", {0x1A, 0x32, 0x12, 0x72}},
};

}  // namespace

// Reads digits in pairs, with separators allowed only between whole bytes: "12 3A" and "123A" both
// give {0x12, 0x3A}, while "1 23" fails. Empty text succeeds with no bytes, which a reply setting
// uses to mean no answer.
std::optional<Bytes> parseHexBytes(std::string_view text) {
    Bytes out;
    // The first digit of a half-read byte, or -1 between bytes.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\t') {
            if (high >= 0) return std::nullopt;  // a separator inside a byte
            continue;
        }
        int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // An odd number of digits leaves half a byte over.
    if (high >= 0) return std::nullopt;
    return out;
}

// The two optional layers differ: an empty outer one means the text is malformed, an engaged outer
// one holding an empty inner one means "-", no answer for that n.
std::optional<std::optional<std::uint8_t>> parseStatusEntry(std::string_view text) {
    text = trim(text);
    if (text == "-") return std::optional<std::optional<std::uint8_t>>{std::in_place};  // "no answer"
    // The size test leaves a bare "0x" alone, and it then fails below because x is not a hex
    // digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty() || text.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : text) {
        int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | d;
    }
    return std::optional<std::uint8_t>{static_cast<std::uint8_t>(value)};
}

// The match is exact and case-sensitive; applySetting trims the name first.
std::optional<StatusArray> scenarioStatus(std::string_view name) {
    for (const auto& s : kScenarios)
        if (name == s.name) return s.status;
    return std::nullopt;
}

std::string scenarioNames() {
    std::string out;
    for (const auto& s : kScenarios) {
        if (!out.empty()) out += ", ";
        out += s.name;
    }
    return out;
}

// "AB" becomes 5F 41 42 00. Empty text still gives 5F 00, so the request is answered; only an
// empty hex reply turns the answer off.
Bytes framedText(std::string_view text) {
    Bytes out;
    out.reserve(text.size() + 2);
    out.push_back(0x5F);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0x00);
    return out;
}

// Each branch validates the whole value before writing to config, so a rejected setting leaves it
// as it was. Relations between settings are left to checkConfig, since the partner setting may not
// have been read yet.
std::string applySetting(PrinterConfig& config, std::string_view key, std::string_view value) {
    const std::string k(key);
    if (key == "status") {
        StatusArray status;
        std::size_t field = 0;
        std::string_view rest = value;
        for (;;) {
            std::size_t comma = rest.find(',');
            std::string_view entry = rest.substr(0, comma);
            // Tested before status is indexed. A trailing comma counts as another entry, so
            // "12,12,12,12," is refused here.
            if (field >= 4) return "status: more than 4 entries in '" + std::string(value) + "'";
            auto parsed = parseStatusEntry(entry);
            if (!parsed)
                return "status: bad entry '" + std::string(entry) +
                       "' (want hex like 12 or 0x16, or -)";
            status[field++] = *parsed;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (field != 4) return "status: need 4 entries, got '" + std::string(value) + "'";
        config.status = status;
        return {};
    }
    // Overwrites all four status bytes, so of a scenario and a status setting the later one wins.
    if (key == "scenario") {
        auto status = scenarioStatus(trim(value));
        if (!status)
            return "scenario: unknown '" + std::string(value) + "' (one of " + scenarioNames() + ")";
        config.status = *status;
        return {};
    }
    if (key == "serial-reply" || key == "firmware-reply") {
        auto bytes = parseHexBytes(trim(value));
        if (!bytes) return k + ": bad hex '" + std::string(value) + "'";
        (key == "serial-reply" ? config.serialReply : config.firmwareReply) = *bytes;
        return {};
    }
    // Not trimmed: spaces around the text become part of the reply.
    if (key == "serial-text") {
        config.serialReply = framedText(value);
        return {};
    }
    if (key == "firmware-text") {
        config.firmwareReply = framedText(value);
        return {};
    }
    if (key == "silent" || key == "close-idle-reset") {
        std::string_view v = trim(value);
        if (v != "0" && v != "1") return k + ": want 0 or 1, got '" + std::string(value) + "'";
        (key == "silent" ? config.silent : config.closeIdleReset) = v == "1";
        return {};
    }
    const std::pair<const char*, int PrinterConfig::*> kMilliseconds[] = {
        {"reply-delay-ms", &PrinterConfig::replyDelayMs},   {"status-delay-ms", &PrinterConfig::statusDelayMs},
        {"answer-gap-ms", &PrinterConfig::answerGapMs},     {"unsolicited-ms", &PrinterConfig::unsolicitedMs},
        {"reply-stall-ms", &PrinterConfig::replyStallMs},
        {"asb-ms", &PrinterConfig::asbMs},                  {"pause-every-ms", &PrinterConfig::pauseEveryMs},
        {"pause-ms", &PrinterConfig::pauseMs},              {"read-every-ms", &PrinterConfig::readEveryMs},
        {"drop-every-ms", &PrinterConfig::dropEveryMs},
        {"close-idle-ms", &PrinterConfig::closeIdleMs},     {"close-after-job-ms", &PrinterConfig::closeAfterJobMs},
    };
    for (const auto& [name, field] : kMilliseconds) {
        if (key != name) continue;
        std::string_view v = trim(value);
        // Six digits at most keeps std::stoi within int, so the longest time is 999999 ms; the
        // digit test also rules out signs.
        if (v.empty() || v.size() > 6 ||
            !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return k + ": want a number of milliseconds, got '" + std::string(value) + "'";
        config.*field = std::stoi(std::string(v));
        return {};
    }
    if (key == "read-bytes") {
        const std::string v(trim(value));
        const bool digits = !v.empty() && v.size() <= 4 &&
                            std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || std::stoi(v) > kMostReadBytes)
            return "read-bytes: want a number of bytes 0 to " + std::to_string(kMostReadBytes) + ", got '" +
                   std::string(value) + "'";
        config.readBytes = std::stoi(v);
        return {};
    }
    if (key == "seed") {
        const std::string v(trim(value));
        const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        // strtoull returns its largest value both for that number itself and on overflow, so only
        // errno tells them apart, and it has to be cleared beforehand.
        errno = 0;
        const unsigned long long seed = digits ? std::strtoull(v.c_str(), nullptr, 10) : 0;
        if (!digits || errno == ERANGE)
            return "seed: want a number 0 to 18446744073709551615, got '" + std::string(value) + "'";
        config.seed = seed;
        return {};
    }
    if (key == "unsolicited") {
        auto bytes = parseHexBytes(trim(value));
        // Unlike the identity replies, an empty byte list is refused.
        if (!bytes || bytes->empty()) return "unsolicited: want hex bytes like 12, got '" + std::string(value) + "'";
        config.unsolicited = *bytes;
        return {};
    }
    if (key == "reading") {
        std::string_view v = trim(value);
        if (v == "1") config.reading = PrinterConfig::Reading::Always;
        else if (v == "0") config.reading = PrinterConfig::Reading::Never;
        else if (v == "after-open") config.reading = PrinterConfig::Reading::AfterOpen;
        else return "reading: want 1, 0 or after-open, got '" + std::string(value) + "'";
        return {};
    }
    return "unknown setting '" + k + "'";
}

std::string checkConfig(const PrinterConfig& config) {
    if (config.pauseMs > 0 && config.pauseEveryMs == 0) return "pause-ms needs pause-every-ms";
    // A pause as long as its period would leave no time for reading: 1000 with 200 reads for 800
    // ms of each second, 1000 with 1000 is rejected.
    if (config.pauseEveryMs > 0 && (config.pauseMs == 0 || config.pauseMs >= config.pauseEveryMs))
        return "pause-every-ms needs a pause-ms between 1 and pause-every-ms - 1";
    if (config.readEveryMs > 0 && config.readBytes == 0) return "read-every-ms needs read-bytes";
    if (config.readBytes > 0 && config.readEveryMs == 0) return "read-bytes needs read-every-ms";
    if (config.closeIdleReset && config.closeIdleMs == 0) return "close-idle-reset needs close-idle-ms";
    return {};
}

// Starts from base, not from the settings in force, so a line removed from the text falls back to
// its base value and a missing plugged line means plugged in. When a key repeats, the last one
// wins. On an error, out is left untouched.
std::string parseControl(std::string_view text, const PrinterConfig& base, ControlState& out) {
    ControlState state{base, true};
    int lineNo = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineNo;
        // Text values are not trimmed, so a carriage return left here would end up inside a reply.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view trimmed = trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        // Splits at the first '=', so a text value may contain more of them.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return "line " + std::to_string(lineNo) + ": no '=' in '" + std::string(line) + "'";
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = line.substr(eq + 1);  // text values keep their spaces
        if (key == "plugged") {
            std::string_view v = trim(value);
            if (v != "0" && v != "1")
                return "line " + std::to_string(lineNo) + ": plugged: want 0 or 1";
            state.plugged = v == "1";
            continue;
        }
        std::string error = applySetting(state.config, key, value);
        if (!error.empty()) return "line " + std::to_string(lineNo) + ": " + error;
    }
    // Checked after the last line so that paired settings can come in either order; this error
    // therefore carries no line number.
    if (std::string error = checkConfig(state.config); !error.empty()) return error;
    out = state;
    return {};
}

// The delay counts from the later of now and the previous due time plus the gap. With delay 100
// and gap 50, two answers pushed at 0 ms are due at 100 ms and at 250 ms. Delays and gaps of zero
// or more keep the queue in due order, which the take methods rely on when they look only at the
// front.
void ReplyQueue::push(std::int64_t nowUs, Bytes bytes, int delayMs, int gapMs) {
    // INT64_MIN means nothing was pushed since the last clear, so now wins below. lastDue_
    // outlives the queued items, so the gap also holds after an answer that has already left.
    const std::int64_t afterPrevious = lastDue_ == INT64_MIN ? INT64_MIN : lastDue_ + std::int64_t{gapMs} * 1000;
    std::int64_t due = std::max(nowUs, afterPrevious) + std::int64_t{delayMs} * 1000;
    lastDue_ = due;
    queue_.push_back(Item{due, std::move(bytes)});
}

std::optional<std::int64_t> ReplyQueue::nextDue() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().due;
}

// Joins everything due into one block, which loses the boundaries between answers; takeOne keeps
// them.
Bytes ReplyQueue::takeDue(std::int64_t nowUs) {
    Bytes out;
    while (!queue_.empty() && queue_.front().due <= nowUs) {
        const Bytes& b = queue_.front().bytes;
        out.insert(out.end(), b.begin(), b.end());
        queue_.pop_front();
    }
    return out;
}

// The added bytes take over the last item's due time. False means nothing was waiting and the
// bytes were not queued.
bool ReplyQueue::mergeIntoLast(const Bytes& bytes) {
    if (queue_.empty()) return false;
    queue_.back().bytes.insert(queue_.back().bytes.end(), bytes.begin(), bytes.end());
    return true;
}

Bytes ReplyQueue::takeOne(std::int64_t nowUs) {
    if (queue_.empty() || queue_.front().due > nowUs) return {};
    Bytes out = std::move(queue_.front().bytes);
    queue_.pop_front();
    return out;
}

void ReplyQueue::clear() {
    queue_.clear();
    // Without this, the next answer would still be spaced after one that was dropped.
    lastDue_ = INT64_MIN;
}

}  // namespace vp
