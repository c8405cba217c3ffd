// Fuzzes what a printer may answer to the identity requests: any bytes, any
// length, including exactly 4 bytes again and again. The open must end, the
// stored replies must stay within their 50 bytes, and the text handed to
// Java must be valid modified UTF-8 that keeps ASCII unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fake_platform.h"
#include "java_text.h"
#include "modified_utf8.h"
#include "port_open_close.h"
#include "port_slots.h"
#include "printer_commands.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkReply(const tessvik::IdentityReply& reply) {
    const std::string raw = tessvik::replyBytes(reply);
    check(raw.size() <= tessvik::kIdentityReplySize);
    const std::string java = tessvik::toModifiedUtf8(raw);
    check(isModifiedUtf8(java));
    bool ascii = true;
    for (const char c : raw) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) check(java == raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: how many of the rest answer GS I D; second: whether the
    // serial answer repeats for ever; the remainder answers GS I A.
    const std::size_t serialLength = std::min<std::size_t>(data[0], size - 2);
    const bool repeat = data[1] & 1;
    const fake::Bytes serial(data + 2, data + 2 + serialLength);
    const fake::Bytes firmware(data + 2 + serialLength, data + size);

    fake::FakePlatform& os = fake::platform();
    os.reset();
    tessvik::resetSlotsForTesting();
    tessvik::resetIdentityRepliesForTesting();
    fake::Device& printer = os.device("COM9");
    printer.serialNumber = repeat ? fake::Answers::always(serial) : fake::Answers::sequence({serial});
    printer.firmware = fake::Answers::always(firmware);

    check(tessvik::openComDevice("COM9") == 1);
    check(printer.requestCount("serial") <= tessvik::kSerialNumberRequestLimit);
    const tessvik::IdentityReplies replies = tessvik::copyIdentityReplies();
    checkReply(replies.serialReply);
    checkReply(replies.firmwareReply);
    tessvik::closeComDevice();
    check(os.misuse().empty());
    return 0;
}
