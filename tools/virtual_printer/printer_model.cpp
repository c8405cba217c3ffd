#include "printer_model.h"

#include <cstdio>

namespace vp {

namespace {

constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t GS = 0x1D;
constexpr std::uint8_t ID = 0x49;  // 'I'
constexpr std::uint8_t ID_SERIAL = 0x44;    // 'D'
constexpr std::uint8_t ID_FIRMWARE = 0x41;  // 'A'

Bytes framed(const char* text) {
    Bytes out{0x5F};
    for (const char* p = text; *p; ++p) out.push_back(static_cast<std::uint8_t>(*p));
    out.push_back(0x00);
    return out;
}

}  // namespace

PrinterConfig PrinterConfig::defaults() {
    PrinterConfig config;
    config.serialReply = framed("VP2026-0001");
    config.firmwareReply = framed("VPFW 1.04");
    return config;
}

bool PrinterConfig::operator==(const PrinterConfig& other) const {
    return status == other.status && serialReply == other.serialReply &&
           firmwareReply == other.firmwareReply && silent == other.silent &&
           replyDelayMs == other.replyDelayMs && statusDelayMs == other.statusDelayMs &&
           answerGapMs == other.answerGapMs && replyStallMs == other.replyStallMs && unsolicitedMs == other.unsolicitedMs &&
           unsolicited == other.unsolicited && asbMs == other.asbMs && reading == other.reading &&
           pauseEveryMs == other.pauseEveryMs && pauseMs == other.pauseMs &&
           readEveryMs == other.readEveryMs && readBytes == other.readBytes &&
           dropEveryMs == other.dropEveryMs && closeIdleMs == other.closeIdleMs &&
           closeIdleReset == other.closeIdleReset && closeAfterJobMs == other.closeAfterJobMs &&
           seed == other.seed;
}

std::string describe(const Event& event, bool silent) {
    char buf[96];
    const char* none = silent ? "no answer (silent)" : "no answer";
    switch (event.kind) {
    case EventKind::StatusRequest:
        if (event.reply.empty())
            std::snprintf(buf, sizeof buf, "status request n=%u -> %s", event.n, none);
        else
            std::snprintf(buf, sizeof buf, "status request n=%u -> 0x%02X", event.n,
                          event.reply[0]);
        break;
    case EventKind::SerialRequest:
    case EventKind::FirmwareRequest: {
        const char* what =
            event.kind == EventKind::SerialRequest ? "serial-number" : "firmware";
        if (event.reply.empty())
            std::snprintf(buf, sizeof buf, "%s request -> %s", what, none);
        else
            std::snprintf(buf, sizeof buf, "%s request -> %zu bytes", what,
                          event.reply.size());
        break;
    }
    case EventKind::OtherIdRequest:
        std::snprintf(buf, sizeof buf, "GS I request n=0x%02X -> no answer (unknown n)",
                      event.n);
        break;
    case EventKind::PrintData:
        std::snprintf(buf, sizeof buf, "print data: %zu bytes", event.dataBytes);
        break;
    }
    return buf;
}

PrinterModel::PrinterModel(PrinterConfig config, bool keepRecord)
    : config_(std::move(config)), keepRecord_(keepRecord) {}

void PrinterModel::emitData(std::vector<Event>& events, std::uint8_t byte) {
    // Consecutive print-data bytes within one feed form one event.
    if (events.empty() || events.back().kind != EventKind::PrintData)
        events.push_back(Event{EventKind::PrintData, 0, {}, 0});
    ++events.back().dataBytes;
    if (keepRecord_) printData_.push_back(byte);
}

Event PrinterModel::answer(EventKind kind, std::uint8_t n) const {
    Event event{kind, n, {}, 0};
    if (config_.silent) return event;
    switch (kind) {
    case EventKind::StatusRequest:
        if (const auto& s = config_.status[n - 1]) event.reply.push_back(*s);
        break;
    case EventKind::SerialRequest: event.reply = config_.serialReply; break;
    case EventKind::FirmwareRequest: event.reply = config_.firmwareReply; break;
    default: break;
    }
    return event;
}

std::vector<Event> PrinterModel::feed(const std::uint8_t* data, std::size_t size) {
    std::vector<Event> events;
    if (keepRecord_) received_.insert(received_.end(), data, data + size);

    for (std::size_t i = 0; i < size; ++i) {
        // Work list: the new byte, plus any held-back bytes that a mismatch pushes back
        // for rescanning (a DLE that turns out not to start a command is print data,
        // but the byte after it may start one).
        std::uint8_t byte = data[i];
        for (;;) {
            if (pending_.empty()) {
                if (byte == DLE || byte == GS) pending_.push_back(byte);
                else emitData(events, byte);
                break;
            }
            const std::uint8_t lead = pending_[0];
            if (pending_.size() == 1) {
                if ((lead == DLE && byte == EOT) || (lead == GS && byte == ID)) {
                    pending_.push_back(byte);
                    break;
                }
                // Not a command: the lead is print data; rescan this byte.
                emitData(events, lead);
                pending_.clear();
                continue;
            }
            // pending_ holds two bytes: DLE EOT or GS I; this byte is n.
            if (lead == GS) {
                EventKind kind = byte == ID_SERIAL     ? EventKind::SerialRequest
                                 : byte == ID_FIRMWARE ? EventKind::FirmwareRequest
                                                       : EventKind::OtherIdRequest;
                events.push_back(answer(kind, byte));
                pending_.clear();
                break;
            }
            if (byte >= 1 && byte <= 4) {
                events.push_back(answer(EventKind::StatusRequest, byte));
                pending_.clear();
                break;
            }
            // DLE EOT with an n we do not know: DLE and EOT are print data (EOT cannot
            // start a command), and this byte is rescanned: it may be a new DLE or GS.
            const std::uint8_t second = pending_[1];
            emitData(events, lead);
            pending_.clear();
            emitData(events, second);
            continue;
        }
    }
    return events;
}

}  // namespace vp
