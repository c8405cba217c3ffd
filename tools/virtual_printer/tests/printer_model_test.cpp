/*
 * Drives a simulated receipt printer from raw bytes to events, replies and print data, and checks
 * the parts that decide how it misbehaves. Streams go through feedSplit, which feeds one model in
 * chunks and gathers the result into an Outcome for comparison. Settings are applied to a
 * PrinterConfig or parsed from control text, then often judged by the replies they cause. Reply
 * timing, connection closing and seeded faults are tested without a printer model: times are plain
 * numbers passed in and faults derive from a fixed seed, so nothing here sleeps or depends on the
 * real clock.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "connection_closes.h"
#include "printer_model.h"
#include "printer_settings.h"
#include "seeded_faults.h"

namespace vp {
namespace {

// Four three-byte requests back to back, DLE EOT n with n from 1 to 4, so a full answer is four
// bytes, one per n in that order.
const Bytes kStatusQuery{0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
const Bytes kSerialRequest{0x1D, 0x49, 0x44};
const Bytes kFirmwareRequest{0x1D, 0x49, 0x41};
// An identity reply is framed by a leading 0x5F and a closing zero. Eleven characters plus the
// frame make 13 bytes, the count the log line test expects.
const Bytes kSerialDefault{0x5F, 'V', 'P', '2', '0', '2', '6', '-', '0', '0', '0', '1', 0x00};
const Bytes kFirmwareDefault{0x5F, 'V', 'P', 'F', 'W', ' ', '1', '.', '0', '4', 0x00};

// Joins byte runs in order. The braces at the call sites let literal bytes, text() and the
// constants above mix in one list.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the length up to the terminating zero and leaves that zero out, so text("x") is one byte.
Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// What a stream produced, with print-data runs merged across feeds, so results of
// different chunkings compare equal.
struct Outcome {
    std::vector<Event> events;
    Bytes replies;
    // Copied from the model at the end, because a print-data event carries only a byte count and
    // could not show which bytes were kept.
    Bytes printData;
};

// Adds one feed's events to the running outcome. Replies are appended before the merge is
// considered, and only neighbouring print-data events merge: a request between two runs keeps them
// apart, which preserves the order the tests compare.
void collect(Outcome& out, const std::vector<Event>& events) {
    for (const Event& e : events) {
        out.replies.insert(out.replies.end(), e.reply.begin(), e.reply.end());
        if (e.kind == EventKind::PrintData && !out.events.empty() &&
            out.events.back().kind == EventKind::PrintData)
            out.events.back().dataBytes += e.dataBytes;
        else
            out.events.push_back(e);
    }
}

// Feeds `stream` split at the given (sorted) offsets.
Outcome feedSplit(const Bytes& stream, const std::vector<std::size_t>& cuts,
                  PrinterConfig config = PrinterConfig::defaults()) {
    // One model serves the whole stream, so a command cut in two can only be recognised if the
    // model keeps its state between feeds.
    PrinterModel model(config);
    Outcome out;
    std::size_t from = 0;
    // Two equal cuts, or a cut at 0, feed an empty chunk, so callers also test that an empty read
    // changes nothing.
    for (std::size_t cut : cuts) {
        collect(out, model.feed(stream.data() + from, cut - from));
        from = cut;
    }
    // The remainder after the last cut. With no cuts this is the entire stream; with a cut at the
    // very end it is empty.
    collect(out, model.feed(stream.data() + from, stream.size() - from));
    out.printData = model.printData();
    // Checked for each stream that passes through here: the model's record of received bytes
    // includes the request bytes that never reach the print data.
    EXPECT_EQ(model.received(), stream);
    return out;
}

// The fields are kind, n, reply and byte count. Print data has no n and no reply; a request has no
// byte count.
Event data(std::size_t n) { return Event{EventKind::PrintData, 0, {}, n}; }
Event status(std::uint8_t n, Bytes reply) { return Event{EventKind::StatusRequest, n, reply, 0}; }

// A receipt as a host sends it: initialise, text, the status exchange, identity
// requests, more text with a DLE that is not a command, a cut.
const Bytes kReceipt = cat({
    {0x1B, 0x40}, text("Total 12.50\n"), kStatusQuery, kSerialRequest,
    text("x"), {0x10, 0x41}, kFirmwareRequest, {0x1D, 0x56, 0x00},
});

TEST(PrinterModel, ReceiptUnsplit) {
    Outcome out = feedSplit(kReceipt, {});
    EXPECT_EQ(out.replies, cat({{0x12, 0x12, 0x12, 0x12}, kSerialDefault, kFirmwareDefault}));
    EXPECT_EQ(out.printData,
              cat({{0x1B, 0x40}, text("Total 12.50\n"), text("x"), {0x10, 0x41},
                   {0x1D, 0x56, 0x00}}));
    // The first run is 14 bytes, 2 for initialise and 12 for the text. The second is "x" plus 0x10
    // 0x41, released once 0x41 shows that the DLE began no command. The last is the three-byte
    // cut.
    std::vector<Event> expected{
        data(14),
        status(1, {0x12}), status(2, {0x12}), status(3, {0x12}), status(4, {0x12}),
        Event{EventKind::SerialRequest, 0x44, kSerialDefault, 0},
        data(3),
        Event{EventKind::FirmwareRequest, 0x41, kFirmwareDefault, 0},
        data(3),
    };
    EXPECT_EQ(out.events, expected);
}

// Every single cut and every pair of cuts gives the same outcome as no cut at all.
TEST(PrinterModel, AnyChunkingGivesTheSameOutcome) {
    const Outcome whole = feedSplit(kReceipt, {});
    // The receipt is 38 bytes, so there are 39 cut positions and 780 ordered pairs. Pairs with a
    // equal to b cover the single cuts.
    for (std::size_t a = 0; a <= kReceipt.size(); ++a) {
        for (std::size_t b = a; b <= kReceipt.size(); ++b) {
            Outcome split = feedSplit(kReceipt, {a, b});
            // ASSERT stops at the first bad pair; hundreds of others would probably fail for the
            // same reason and bury the message.
            ASSERT_EQ(split.events, whole.events) << "cuts at " << a << ", " << b;
            ASSERT_EQ(split.replies, whole.replies) << "cuts at " << a << ", " << b;
            ASSERT_EQ(split.printData, whole.printData) << "cuts at " << a << ", " << b;
        }
    }
    // Offsets 1 to 37 give 38 feeds of one byte, so each multi-byte command is held back at each
    // of its inner positions.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < kReceipt.size(); ++i) everyByte.push_back(i);
    Outcome bytewise = feedSplit(kReceipt, everyByte);
    EXPECT_EQ(bytewise.events, whole.events);
    EXPECT_EQ(bytewise.replies, whole.replies);
}

// A partial command at the end of a chunk is neither answered nor print data until the
// next byte decides.
TEST(PrinterModel, HoldsBackAPartialCommand) {
    PrinterModel model;
    // 0x41 is reported at once, while 0x10 may start a request and is kept. Only one data byte is
    // counted.
    EXPECT_EQ(model.feed({0x41, 0x10}), std::vector<Event>{data(1)});
    // DLE EOT is still undecided, as the third byte chooses between a request and print data. An
    // empty event list is the right result here, and the held bytes must not show in printData
    // either.
    EXPECT_EQ(model.feed({0x04}), std::vector<Event>{});
    EXPECT_EQ(model.printData(), Bytes{0x41});
    EXPECT_EQ(model.feed({0x02}), std::vector<Event>{status(2, {0x12})});

    EXPECT_EQ(model.feed({0x1D}), std::vector<Event>{});
    EXPECT_EQ(model.feed({0x42}), std::vector<Event>{data(2)});  // GS B: print data
    EXPECT_EQ(model.printData(), (Bytes{0x41, 0x1D, 0x42}));
}

// The rule behind these rows: when a byte breaks a partial command, the bytes held so far become
// print data, and the breaking byte is looked at afresh since it may itself start a command.
TEST(PrinterModel, CommandLookalikesInPrintData) {
    struct Case {
        const char* name;
        Bytes input;
        Bytes printData;
        Bytes replies;
    };
    const Case cases[] = {
        {"status between text", cat({text("AB"), {0x10, 0x04, 0x01}, text("CD")}), text("ABCD"), {0x12}},
        {"DLE before a request", {0x10, 0x10, 0x04, 0x02}, {0x10}, {0x12}},
        {"DLE EOT 0", {0x10, 0x04, 0x00}, {0x10, 0x04, 0x00}, {}},
        {"DLE EOT 5", {0x10, 0x04, 0x05}, {0x10, 0x04, 0x05}, {}},
        {"DLE EOT then a request", {0x10, 0x04, 0x10, 0x04, 0x03}, {0x10, 0x04}, {0x12}},
        {"DLE EOT then GS I A", {0x10, 0x04, 0x1D, 0x49, 0x41}, {0x10, 0x04}, kFirmwareDefault},
        {"GS before GS I D", {0x1D, 0x1D, 0x49, 0x44}, {0x1D}, kSerialDefault},
        {"GS I unknown n", {0x1D, 0x49, 0x42}, {}, {}},
        {"GS I with n = DLE", {0x1D, 0x49, 0x10, 0x04, 0x01}, {0x04, 0x01}, {}},
        {"GS then other", {0x1D, 0x21, 0x11}, {0x1D, 0x21, 0x11}, {}},
        {"EOT alone", {0x04, 0x01}, {0x04, 0x01}, {}},
    };
    for (const Case& c : cases) {
        Outcome out = feedSplit(c.input, {});
        EXPECT_EQ(out.printData, c.printData) << c.name;
        EXPECT_EQ(out.replies, c.replies) << c.name;
    }
}

// The request is consumed and reported with its n, so it can be logged, but its reply stays empty.
// It must not fall back to print data.
TEST(PrinterModel, UnknownIdRequestIsAnEventWithoutAnswer) {
    PrinterModel model;
    auto events = model.feed({0x1D, 0x49, 0x45});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::OtherIdRequest);
    EXPECT_EQ(events[0].n, 0x45);
    EXPECT_TRUE(events[0].reply.empty());
}

TEST(PrinterModel, ScenariosAnswerTheStatusQuery) {
    struct Case {
        const char* scenario;
        Bytes answer;
    };
    // The answers differ from the resting 0x12 by added bits: paper-out turns the second byte into
    // 0x32 (0x12 with 0x20) and the fourth into 0x72 (0x12 with 0x60).
    const Case cases[] = {
        {"well", {0x12, 0x12, 0x12, 0x12}},
        {"drawer-open", {0x16, 0x12, 0x12, 0x12}},
        {"offline", {0x1A, 0x12, 0x12, 0x12}},
        {"cover-open", {0x12, 0x16, 0x12, 0x12}},
        {"paper-near-end", {0x12, 0x12, 0x12, 0x1E}},
        {"paper-out", {0x1A, 0x32, 0x12, 0x72}},
    };
    for (const Case& c : cases) {
        PrinterConfig config = PrinterConfig::defaults();
        // The defaults already answer 0x12 throughout, so a scenario that forgot one of its
        // entries would pass unnoticed. Starting from zero exposes it.
        config.status = {0x00, 0x00, 0x00, 0x00};  // a scenario sets all four
        // applySetting returns an error text, and an empty string means the setting was taken.
        ASSERT_EQ(applySetting(config, "scenario", c.scenario), "") << c.scenario;
        EXPECT_EQ(feedSplit(kStatusQuery, {}, config).replies, c.answer) << c.scenario;
    }
    PrinterConfig config = PrinterConfig::defaults();
    EXPECT_NE(applySetting(config, "scenario", "on-fire"), "");
    // A refused scenario must leave the whole configuration as it was, with no entry half set.
    EXPECT_EQ(config, PrinterConfig::defaults());
}

TEST(PrinterModel, StatusLists) {
    struct Case {
        const char* value;
        bool ok;
        Bytes answer;  // to the 12-byte query
    };
    // A list needs exactly four entries of one or two hex digits, with an optional 0x or 0X and
    // surrounding spaces. A dash means that request gets no answer at all, so "-,0X32, 7 ,-"
    // yields just 0x32 and 0x07. An empty entry is an error and does not stand for a dash.
    const Case cases[] = {
        {"12,12,-,-", true, {0x12, 0x12}},
        {"-,-,-,-", true, {}},
        {"0x16,12,1a,FF", true, {0x16, 0x12, 0x1A, 0xFF}},
        {"-,0X32, 7 ,-", true, {0x32, 0x07}},
        {"12,12,12", false, {}},
        {"12,12,12,12,12", false, {}},
        {"123,12,12,12", false, {}},
        {"zz,12,12,12", false, {}},
        {"12,,12,12", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        PrinterConfig config = PrinterConfig::defaults();
        std::string error = applySetting(config, "status", c.value);
        EXPECT_EQ(error.empty(), c.ok) << c.value << ": " << error;
        if (c.ok) EXPECT_EQ(feedSplit(kStatusQuery, {}, config).replies, c.answer) << c.value;
        else EXPECT_EQ(config, PrinterConfig::defaults()) << c.value;
    }
}

// Silence affects replies only. Parsing goes on as usual, so the log can still show what the host
// asked for.
TEST(PrinterModel, SilentAnswersNothingButStillSeesRequests) {
    PrinterConfig config = PrinterConfig::defaults();
    config.silent = true;
    Outcome out = feedSplit(cat({kStatusQuery, kSerialRequest, kFirmwareRequest, text("z")}),
                            {}, config);
    EXPECT_TRUE(out.replies.empty());
    // Four status requests, the serial and firmware requests, and one run of print data for "z".
    ASSERT_EQ(out.events.size(), 7u);
    EXPECT_EQ(out.events[0].kind, EventKind::StatusRequest);
    EXPECT_EQ(out.events[4].kind, EventKind::SerialRequest);
    EXPECT_EQ(out.events[5].kind, EventKind::FirmwareRequest);
    EXPECT_EQ(out.printData, text("z"));
}

// The identity framings the library's tests need, set the way a test sets them.
TEST(PrinterModel, IdentityReplyFramings) {
    Bytes fifty(50, 'Q');
    Bytes high{0x5F, 0x80, 0xC3, 0xA9, 0xFF, 0x00};
    struct Case {
        const char* key;
        std::string value;
        Bytes reply;
    };
    // The reply keys take hex and send exactly those bytes, with no frame added; the text keys
    // wrap their value in 0x5F and a zero. An empty value therefore differs between them: an empty
    // reply means no answer, while an empty text still sends the two frame bytes.
    const Case cases[] = {
        {"serial-reply", "5F4142430000", {0x5F, 'A', 'B', 'C', 0x00, 0x00}},
        {"serial-reply", "41424344", {'A', 'B', 'C', 'D'}},  // exactly 4: the library asks again
        {"serial-reply", "", {}},
        {"serial-reply", "5f 80:c3 A9 FF 00", high},
        {"serial-text", "SN 42", {0x5F, 'S', 'N', ' ', '4', '2', 0x00}},
        {"firmware-reply", "", {}},
        {"firmware-text", "", {0x5F, 0x00}},
    };
    for (const Case& c : cases) {
        PrinterConfig config = PrinterConfig::defaults();
        ASSERT_EQ(applySetting(config, c.key, c.value), "") << c.key << "=" << c.value;
        // rfind with position 0 can only match at the start, which makes it a prefix test. It
        // picks the request that the key under test answers.
        bool serial = std::string(c.key).rfind("serial", 0) == 0;
        Outcome out = feedSplit(serial ? kSerialRequest : kFirmwareRequest, {}, config);
        EXPECT_EQ(out.replies, c.reply) << c.key << "=" << c.value;
    }
    // 50 bytes, no zero.
    std::string hex;
    // 0x51 is 'Q', so this builds the same 50 bytes as `fifty`. A reply without a zero must go out
    // whole, neither cut short nor terminated.
    for (int i = 0; i < 50; ++i) hex += "51";
    PrinterConfig config = PrinterConfig::defaults();
    ASSERT_EQ(applySetting(config, "serial-reply", hex), "");
    EXPECT_EQ(feedSplit(kSerialRequest, {}, config).replies, fifty);

    // Spaces and colons may separate byte pairs but not split one, hence "5 F" fails. Odd digit
    // counts fail too, and unlike in a status list a 0x prefix is not accepted.
    for (const char* bad : {"5", "5F4", "0x5F", "5G", "5 F"})
        EXPECT_NE(applySetting(config, "serial-reply", bad), "") << bad;
}

TEST(PrinterSettings, OtherSettings) {
    PrinterConfig config = PrinterConfig::defaults();
    EXPECT_EQ(applySetting(config, "silent", "1"), "");
    EXPECT_TRUE(config.silent);
    EXPECT_EQ(applySetting(config, "reply-delay-ms", "250"), "");
    EXPECT_EQ(config.replyDelayMs, 250);
    // Only the first entry names its type. The list's element type is deduced from it, and the
    // other braced pairs convert to it, so it has to stay first or another entry must name the
    // type.
    for (auto [key, value] : {std::pair{"silent", "yes"}, {"reply-delay-ms", "-1"},
                              {"reply-delay-ms", "ten"}, {"reply-delay-ms", ""},
                              {"colour", "red"}, {"close-idle-reset", "yes"},
                              {"close-idle-ms", "1.5"}, {"close-after-job-ms", "-5"}})
        EXPECT_NE(applySetting(config, key, value), "") << key << "=" << value;
    EXPECT_TRUE(config.silent);
    EXPECT_EQ(config.replyDelayMs, 250);
    // Comparing with a freshly built configuration catches a change in any compared field,
    // including the close settings whose bad values were refused above.
    EXPECT_EQ(config, [] {
        PrinterConfig expected = PrinterConfig::defaults();
        expected.silent = true;
        expected.replyDelayMs = 250;
        return expected;
    }()) << "a refused setting changed something";
}

// The connection-closing printers: each key sets its own field, and a reset without
// the idle time it belongs to is refused as a whole.
TEST(PrinterSettings, ClosingPrinters) {
    // The same state is reused for three parses on purpose: a result must depend on the base and
    // the text, and on the earlier state only when the text is refused.
    ControlState state;
    const PrinterConfig base = PrinterConfig::defaults();
    ASSERT_EQ(parseControl("close-idle-ms=1000\nclose-idle-reset=1\nclose-after-job-ms=120\n", base, state), "");
    EXPECT_EQ(state.config.closeIdleMs, 1000);
    EXPECT_TRUE(state.config.closeIdleReset);
    EXPECT_EQ(state.config.closeAfterJobMs, 120);
    EXPECT_NE(state.config, base);
    EXPECT_NE(parseControl("close-idle-reset=1\n", base, state), "");
    EXPECT_EQ(state.config.closeIdleMs, 1000) << "a refused file changed the state";
    // Turning the reset off needs no idle time. As this text does not name the other two keys,
    // their values from the first parse are dropped and the base returns.
    ASSERT_EQ(parseControl("close-idle-reset=0\n", base, state), "");
    EXPECT_EQ(state.config, base);
}

// The base plays the part of the command line: control text is laid over a copy of it, and keys
// the text does not name keep the base's values.
TEST(PrinterSettings, ControlFileStartsFromTheCommandLine) {
    PrinterConfig base = PrinterConfig::defaults();
    base.replyDelayMs = 5;
    base.serialReply = {0x01};

    ControlState state;
    // The text mixes line endings, a comment, a blank line and a last line without a newline. The
    // value of serial-text runs from the first equals sign to the line's end, so its spaces and
    // its second equals sign are kept.
    ASSERT_EQ(parseControl("scenario=offline\r\nsilent=1\n# note\n\n"
                           "serial-text=  A=B \nplugged=0",
                           base, state),
              "");
    EXPECT_FALSE(state.plugged);
    EXPECT_TRUE(state.config.silent);
    EXPECT_EQ(state.config.status[0], std::optional<std::uint8_t>(0x1A));
    EXPECT_EQ(state.config.serialReply, (Bytes{0x5F, ' ', ' ', 'A', '=', 'B', ' ', 0x00}));
    EXPECT_EQ(state.config.replyDelayMs, 5);

    // A later file that names nothing returns to the command line, plugged in.
    ASSERT_EQ(parseControl("", base, state), "");
    EXPECT_EQ(state.config, base);
    EXPECT_TRUE(state.plugged);

    // Later lines win.
    ASSERT_EQ(parseControl("scenario=paper-out\nstatus=12,-,12,12\n", base, state), "");
    EXPECT_EQ(state.config.status[1], std::nullopt);
    EXPECT_EQ(state.config.status[3], std::optional<std::uint8_t>(0x12));

    // An error names the line and changes nothing.
    ControlState before = state;
    // The fault is on the second line each time, after a valid first line. The check on the state
    // below then proves that the valid line was not applied on its own.
    EXPECT_EQ(parseControl("silent=1\nplugged=2\n", base, state).rfind("line 2:", 0), 0u);
    EXPECT_EQ(parseControl("silent=1\nnonsense\n", base, state).rfind("line 2:", 0), 0u);
    EXPECT_EQ(parseControl("scenario=offline\nstatus=1,2\n", base, state).rfind("line 2:", 0), 0u);
    EXPECT_EQ(state.config, before.config);
    EXPECT_EQ(state.plugged, before.plugged);
}

// Push takes the current time in microseconds but the delay in milliseconds. A reply's delay
// starts when the one before it is due, as with a device that handles one request at a time.
TEST(ReplyQueue, DelaysServeOneRequestAtATime) {
    constexpr std::int64_t ms = 1000;  // the queue counts microseconds
    ReplyQueue q;
    // Four requests arriving together at 1000 ms with 30 ms each fall due at 1030, 1060, 1090 and
    // 1120 ms.
    for (std::uint8_t n = 1; n <= 4; ++n) q.push(1000 * ms, {n}, 30);
    EXPECT_EQ(q.nextDue(), std::optional<std::int64_t>(1030 * ms));
    EXPECT_EQ(q.takeDue(1030 * ms - 1), Bytes{});
    EXPECT_EQ(q.takeDue(1030 * ms), Bytes{1});
    // A late call collects whatever has fallen due by then, here the replies of 1060 and 1090,
    // joined in order.
    EXPECT_EQ(q.takeDue(1095 * ms), (Bytes{2, 3}));
    q.push(1095 * ms, {9}, 30);  // waits behind the answer due at 1120
    EXPECT_EQ(q.takeDue(1120 * ms), Bytes{4});
    // The new reply starts from 1120, not from its arrival at 1095, so it is due at 1150 and not
    // at 1125.
    EXPECT_EQ(q.nextDue(), std::optional<std::int64_t>(1150 * ms));
    q.clear();
    EXPECT_TRUE(q.empty());
    q.push(2000 * ms, {7, 8}, 0);  // no delay: due at once, even after a cleared backlog
    EXPECT_EQ(q.takeDue(2000 * ms), (Bytes{7, 8}));
}

// Tests and the demo read these log lines.
TEST(PrinterModel, LogLines) {
    // The exact wording is compared, so a change to it has to be made here and in whatever reads
    // the log. The second argument is the silent flag, which adds the reason to a missing answer.
    EXPECT_EQ(describe(status(1, {0x12}), false), "status request n=1 -> 0x12");
    EXPECT_EQ(describe(status(3, {}), false), "status request n=3 -> no answer");
    EXPECT_EQ(describe(status(3, {}), true), "status request n=3 -> no answer (silent)");
    EXPECT_EQ(describe(Event{EventKind::SerialRequest, 0x44, kSerialDefault, 0}, false),
              "serial-number request -> 13 bytes");
    EXPECT_EQ(describe(Event{EventKind::FirmwareRequest, 0x41, {}, 0}, false),
              "firmware request -> no answer");
    EXPECT_EQ(describe(Event{EventKind::OtherIdRequest, 0x42, {}, 0}, false),
              "GS I request n=0x42 -> no answer (unknown n)");
    EXPECT_EQ(describe(data(120), false), "print data: 120 bytes");
}

}  // namespace
}  // namespace vp

namespace vp_closes {

using vp::ConnectionCloses;
using vp::Event;
using vp::EventKind;
using vp::PrinterConfig;
constexpr std::int64_t ms = 1000;  // the printer's clock counts microseconds

const Event kData{EventKind::PrintData, 0, {}, 10};
const Event kStatus{EventKind::StatusRequest, 1, {0x12}, 0};
const Event kSerial{EventKind::SerialRequest, 0x44, {0x5F, 0x00}, 0};

// Zero switches a kind of close off, so a test can enable just the reasons it is about.
PrinterConfig closing(int idleMs, int afterJobMs, int dropEveryMs = 0) {
    PrinterConfig config = PrinterConfig::defaults();
    config.closeIdleMs = idleMs;
    config.closeAfterJobMs = afterJobMs;
    config.dropEveryMs = dropEveryMs;
    return config;
}

// Chunks read at given times, and when the close is first due: each row a connection
// taken at 0 ms.
TEST(ConnectionCloses, AfterAJobOnTheClock) {
    struct Read {
        std::int64_t atMs;
        std::vector<Event> events;
    };
    // With 100 ms after a job, data at 10 and its request at 40 give 140. Until a request follows
    // the data, each read starts the wait again; once one has, the time is fixed, so more data at
    // 60 leaves it at 110.
    const struct {
        const char* name;
        std::vector<Read> reads;
        std::int64_t dueAtMs;  // -1: never
    } rows[] = {
        {"job then its request", {{10, {kData}}, {40, {kStatus}}}, 40 + 100},
        {"job and request in one chunk", {{10, {kData, kStatus}}}, 10 + 100},
        {"job then quiet", {{10, {kData}}}, 10 + 100},
        {"a job in pieces ends at its last", {{10, {kData}}, {60, {kData}}, {150, {kData}}}, 150 + 100},
        {"bytes after the request do not put it off", {{10, {kData, kStatus}}, {60, {kData}}}, 10 + 100},
        {"a request before any data is no job", {{10, {kStatus}}, {20, {kSerial}}}, -1},
        {"data after a poll is the job", {{10, {kStatus}}, {30, {kData}}, {50, {kStatus}}}, 50 + 100},
        {"a chunk of a partial command is a byte read", {{10, {kData}}, {80, {}}}, 80 + 100},
    };
    const PrinterConfig config = closing(0, 100);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ConnectionCloses closes;
        closes.connected(0);
        for (const Read& r : row.reads) closes.read(r.events, r.atMs * ms, config);
        const std::int64_t last = row.reads.back().atMs * ms;
        // For rows that never close, ten seconds past the last read must still give nothing, and
        // the next wake-up time is INT64_MAX.
        if (row.dueAtMs < 0) {
            EXPECT_EQ(closes.due(last + 10000 * ms, config), ConnectionCloses::Due::Nothing);
            EXPECT_EQ(closes.nextUs(config), INT64_MAX);
            continue;
        }
        // Asking one microsecond early and then exactly on time pins the boundary: a close is due
        // at its time, not after it.
        EXPECT_EQ(closes.due(row.dueAtMs * ms - 1, config), ConnectionCloses::Due::Nothing);
        EXPECT_EQ(closes.due(row.dueAtMs * ms, config), ConnectionCloses::Due::AfterJob);
        EXPECT_EQ(closes.nextUs(config), row.dueAtMs * ms);
    }
}

// Idle: from the last byte either way; a new connection starts every count again.
TEST(ConnectionCloses, IdleFromTheLastByteEitherWay) {
    const PrinterConfig config = closing(300, 0);
    ConnectionCloses closes;
    closes.connected(1000 * ms);
    EXPECT_EQ(closes.due(1300 * ms - 1, config), ConnectionCloses::Due::Nothing);
    EXPECT_EQ(closes.due(1300 * ms, config), ConnectionCloses::Due::Idle);
    // Asking for what is due uses nothing up, so the connection carries on after the Idle answer
    // above. This read moves the deadline to 1400 ms and the send at 1250 moves it to 1550.
    closes.read({kStatus}, 1100 * ms, config);
    closes.sent(1250 * ms);
    EXPECT_EQ(closes.due(1549 * ms, config), ConnectionCloses::Due::Nothing);
    EXPECT_EQ(closes.nextUs(config), 1550 * ms);
    EXPECT_EQ(closes.due(1550 * ms, config), ConnectionCloses::Due::Idle);
    closes.connected(5000 * ms);
    EXPECT_EQ(closes.due(5299 * ms, config), ConnectionCloses::Due::Nothing);
}

// Several due at once: the connection's own time first, then the job, then idleness.
TEST(ConnectionCloses, TheFirstReasonDueIsTheOneGiven) {
    ConnectionCloses closes;
    const PrinterConfig all = closing(50, 50, 50);
    closes.connected(0);
    // Connection, data and last byte all fall at 0, so with 50 ms everywhere the three closes are
    // due at the same instant and only their ranking decides.
    closes.read({kData}, 0, all);
    EXPECT_EQ(closes.due(50 * ms, all), ConnectionCloses::Due::DropEvery);
    // The configuration is passed in with each question, so dropping the top reason from it
    // reveals the next one for the same connection.
    EXPECT_EQ(closes.due(50 * ms, closing(50, 50)), ConnectionCloses::Due::AfterJob);
    EXPECT_EQ(closes.due(50 * ms, closing(50, 0)), ConnectionCloses::Due::Idle);
    EXPECT_EQ(closes.due(50 * ms, closing(0, 0)), ConnectionCloses::Due::Nothing);
    // The armed close is due at 50 ms as well. The configured idle close outranks it, and it shows
    // only once that one is switched off.
    closes.armIdleClose(50);
    EXPECT_EQ(closes.due(50 * ms, closing(50, 0)), ConnectionCloses::Due::Idle);
    EXPECT_EQ(closes.due(50 * ms, closing(0, 0)), ConnectionCloses::Due::SeededIdle);
}

// The seeded printer's idle close: armed on a connection, from its last byte either
// way, and gone with the connection.
TEST(ConnectionCloses, AnArmedIdleCloseLastsItsConnection) {
    const PrinterConfig none = closing(0, 0);
    ConnectionCloses closes;
    closes.connected(0);
    closes.read({kData}, 100 * ms, none);
    // Arming takes no time of its own. The 400 ms count from the byte read at 100, giving 500, and
    // the send at 300 then moves that to 700.
    closes.armIdleClose(400);
    EXPECT_EQ(closes.nextUs(none), 500 * ms);
    closes.sent(300 * ms);
    EXPECT_EQ(closes.due(699 * ms, none), ConnectionCloses::Due::Nothing);
    EXPECT_EQ(closes.due(700 * ms, none), ConnectionCloses::Due::SeededIdle);
    closes.connected(1000 * ms);
    EXPECT_EQ(closes.due(100000 * ms, none), ConnectionCloses::Due::Nothing);
    EXPECT_EQ(closes.nextUs(none), INT64_MAX);
}

}  // namespace vp_closes

namespace vp_seeded {

using vp::AnswerFaults;
using vp::ConnectionFaults;
using vp::SeededFaults;
using vp::Bytes;
using vp::Event;
using vp::EventKind;

// Writes the faults of 20 connections, with 30 answers each, as text, so two seeds can be compared
// as strings and a mismatch can be read.
std::string decisions(const SeededFaults& faults, bool network) {
    std::string out;
    for (std::uint64_t c = 1; c <= 20; ++c) {
        const ConnectionFaults f = faults.connection(c, network);
        out += f.describeEnd() + "; " + f.describePause() + "\n";
        for (std::uint64_t r = 1; r <= 30; ++r) out += faults.answer(c, r).describe() + "\n";
    }
    return out;
}

// The same seed draws the same, whatever was drawn before or in what order; another
// seed draws otherwise.
TEST(SeededFaults, TheSameSeedDrawsTheSame) {
    const std::string first = decisions(SeededFaults(7), true);
    // Drawing from another seed in between would disturb the repeat below if the draws shared any
    // state.
    SeededFaults other(8);
    decisions(other, true);
    EXPECT_EQ(decisions(SeededFaults(7), true), first);
    EXPECT_EQ(SeededFaults(7).answer(3, 9).describe(), SeededFaults(7).answer(3, 9).describe());
    EXPECT_NE(decisions(other, true), first);
    // Seed 0 is an ordinary seed and must not be treated as if it were 1.
    EXPECT_NE(decisions(SeededFaults(0), true), decisions(SeededFaults(1), true));
}

// Over many draws every kind of misbehaviour --help names comes up, within its ranges;
// a pty is never ended by the printer.
TEST(SeededFaults, EveryKindComesUpWithinItsRange) {
    // Collects a label for each kind that turns up while the loops check the ranges. The seeds are
    // fixed, so the outcome is the same on each run.
    std::set<std::string> seen;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        const SeededFaults faults(seed);
        for (std::uint64_t c = 1; c <= 200; ++c) {
            const ConnectionFaults f = faults.connection(c, true);
            seen.insert("end " + std::to_string(static_cast<int>(f.end)));
            if (f.end != ConnectionFaults::End::None) {
                EXPECT_GE(f.endAtByte, 1u);
                EXPECT_LE(f.endAtByte, 4096u);
            }
            if (f.end == ConnectionFaults::End::IdleClose) {
                EXPECT_GE(f.idleCloseMs, 200);
                EXPECT_LE(f.idleCloseMs, 2000);
            }
            // A pause position of 0 means no pause, so the duration is checked only when the
            // position is set.
            if (f.pauseAtByte != 0) {
                seen.insert("pause");
                EXPECT_LE(f.pauseAtByte, 4096u);
                EXPECT_GE(f.pauseMs, 100);
                EXPECT_LE(f.pauseMs, 2000);
            }
            // Without a network the end is removed but the pause stays the same: the flag must not
            // shift the other draws of that connection.
            EXPECT_EQ(faults.connection(c, false).end, ConnectionFaults::End::None);
            EXPECT_EQ(faults.connection(c, false).describePause(), f.describePause());
            for (std::uint64_t r = 1; r <= 20; ++r) {
                const AnswerFaults a = faults.answer(c, r);
                EXPECT_GE(a.delayMs, 0);
                EXPECT_LE(a.delayMs, 3000);
                if (a.delayMs > 1000) seen.insert("over a second late");
                if (a.delayMs == 0) seen.insert("at once");
                seen.insert("shape " + std::to_string(static_cast<int>(a.shape)));
                seen.insert("delivery " + std::to_string(static_cast<int>(a.delivery)));
                if (a.statusGroupBefore) seen.insert("status group");
                // An answer merged with others cannot carry a wait of its own, so its delay has to
                // be 0.
                if (a.delivery == AnswerFaults::Delivery::Merged) {
                    EXPECT_EQ(a.delayMs, 0);
                }
            }
        }
    }
    // The numbers are the enumerators' values. A new enumerator has to be added here by hand, or
    // nothing notices when it never comes up.
    for (const char* kind : {"end 0", "end 1", "end 2", "end 3", "pause", "over a second late", "at once", "shape 0",
                             "shape 1", "shape 2", "shape 3", "delivery 0", "delivery 1", "delivery 2",
                             "status group"})
        EXPECT_EQ(seen.count(kind), 1u) << kind;
}

// The shapes of an answer: another shape never looks like a status byte (bit 7 clear,
// bit 4 set) or a framed identity reply.
TEST(SeededFaults, AnswersReshaped) {
    using Shape = AnswerFaults::Shape;
    const Event status{EventKind::StatusRequest, 1, {0x16}, 0};
    const Event serial{EventKind::SerialRequest, 'D', {0x5F, 'A', 'B', 0x00}, 0};
    // 0x16 becomes 0x86, which has bit 7 set and bit 4 clear, so neither mark of a status byte
    // holds. The serial reply loses its 0x5F and its zero and keeps only the text. Doubling
    // repeats the whole reply, frame included.
    const struct {
        Event event;
        Shape shape;
        Bytes answer;
    } rows[] = {
        {status, Shape::AsAsked, {0x16}},
        {status, Shape::OtherShape, {0x86}},
        {status, Shape::Missing, {}},
        {status, Shape::Doubled, {0x16, 0x16}},
        {serial, Shape::AsAsked, {0x5F, 'A', 'B', 0x00}},
        {serial, Shape::OtherShape, {'A', 'B'}},
        {serial, Shape::Missing, {}},
        {serial, Shape::Doubled, {0x5F, 'A', 'B', 0x00, 0x5F, 'A', 'B', 0x00}},
    };
    for (const auto& row : rows) {
        // Only the shape is set; the other faults keep their defaults, so the bytes compared show
        // the reshaping alone.
        AnswerFaults faults;
        faults.shape = row.shape;
        EXPECT_EQ(vp::reshape(row.event, faults), row.answer) << static_cast<int>(row.shape);
    }
}

}  // namespace vp_seeded
