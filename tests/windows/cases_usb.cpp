// Cases of the USB printers: the registry lookup, opens by location, writes
// and status reads, and a replug with a silent printer behind COM and USB.
#include "cases.h"

namespace dlltests {

std::string showList(const std::vector<std::u16string>& list) {
    std::size_t used = list.size();
    while (used > 0 && list[used - 1].empty()) --used;
    std::string out = "[";
    for (std::size_t i = 0; i < used; ++i) out += (i ? ", " : "") + show(list[i]);
    if (used < list.size()) out += std::string(used ? ", " : "") + std::to_string(list.size() - used) + " x \"\"";
    return out + "]";
}

// getUSBDevices(productId) gives `locations`, then "" up to 10 entries.
void expectUsbList(Ctx& ctx, const char* productId, std::vector<std::u16string> locations, const std::string& where) {
    locations.resize(10);
    const jobjectArray array = NATIVE(ctx, getUSBDevices)(ctx.str(productId));
    if (!ctx.expect(array != nullptr, where + ": getUSBDevices returned null")) return;
    std::vector<std::u16string> got;
    for (const jobject entry : ctx.vm.objectArray(array)) got.push_back(ctx.text(entry));
    if (got != locations)
        ctx.fail(where + ": getUSBDevices(\"" + productId + "\"): got " + showList(got) + ", want " +
                 showList(locations));
}

// Two printers of one product ID: both listed in registry order, each opened
// (and given the identity query) by its own location; A's device path comes
// from its symbolic name, B's is built from its instance name.
void usbTwoPrinters(Ctx& ctx) {
    requireUsbInstances(ctx);
    ctx.control(kUsbPrinterA, "serial-text=VP-USB-A\nfirmware-text=VPFW A.01\n");
    ctx.control(kUsbPrinterB, "serial-text=VP-USB-B\nfirmware-text=VPFW B.02\n");
    auto marks = marksOf(ctx);
    expectUsbList(ctx, kUsbProduct, {u16(kLocationA), u16(kLocationB)}, "listing");
    expectQuiet(ctx, marks, "listing");

    const struct {
        const char* what;
        const char* location;
        const char* printer;
        Bytes serial, firmware;
    } rows[] = {
        {"A (symbolic name)", kLocationA, kUsbPrinterA, framed("VP-USB-A"), framed("VPFW A.01")},
        {"B (built path)", kLocationB, kUsbPrinterB, framed("VP-USB-B"), framed("VPFW B.02")},
    };
    for (const auto& row : rows) {
        const std::string where = std::string("open ") + row.what;
        marks = marksOf(ctx);
        ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, row.location), 1, where + ": result");
        ctx.expectEq(ctx.printer(row.printer).traffic(marks[row.printer], identityTraffic(1).size()),
                     identityTraffic(1), where + ": bytes at " + row.printer);
        expectQuiet(ctx, marks, where, row.printer);
        expectIdentity(ctx, row.serial, row.firmware, where);
        ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, where + ": closeUSBDevice");
    }

    // Locations compare exactly: another case matches nothing.
    marks = marksOf(ctx);
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, "port_#0001.hub_#0002"), 0, "open by the lower-case location");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 0, "closeUSBDevice after the failed open");
    expectQuiet(ctx, marks, "failed open");
    ctx.control(kUsbPrinterA, "");
    ctx.control(kUsbPrinterB, "");
}

// An instance without "LocationInformation" lists as "$" and opens by "$";
// its "Device Parameters" key has no "SymbolicName": the built path.
void usbWithoutLocation(Ctx& ctx) {
    requireUsbInstances(ctx);
    Printer& c = ctx.printer(kUsbPrinterC);
    ctx.control(kUsbPrinterC, "serial-text=VP-USB-C\nfirmware-text=VPFW C.03\n");
    expectUsbList(ctx, kUsbLoneProduct, {u"$"}, "listing");
    const auto marks = marksOf(ctx);
    ctx.expectEq<long long>(openUsb(ctx, kUsbLoneProduct, "$"), 1, "open by \"$\"");
    ctx.expectEq(c.traffic(marks.at(kUsbPrinterC), identityTraffic(1).size()), identityTraffic(1),
                 "bytes at usb-c");
    expectQuiet(ctx, marks, "open by \"$\"", kUsbPrinterC);
    expectIdentity(ctx, framed("VP-USB-C"), framed("VPFW C.03"), "after open");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, "closeUSBDevice");
    ctx.control(kUsbPrinterC, "");
}

// An unplugged printer keeps its registry instance but is neither listed nor
// opened; plugged in again, it is both.
void usbUnplugged(Ctx& ctx) {
    requireUsbInstances(ctx);
    ctx.control(kUsbPrinterA, "plugged=0\n");
    expectUsbList(ctx, kUsbProduct, {u16(kLocationB)}, "A unplugged");
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationA), 0, "A unplugged: open A");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 0, "A unplugged: closeUSBDevice");
    ctx.control(kUsbPrinterA, "");
    expectUsbList(ctx, kUsbProduct, {u16(kLocationA), u16(kLocationB)}, "A plugged in again");
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationA), 1, "A plugged in again: open A");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, "A plugged in again: closeUSBDevice");
}

// A product ID with no registry key: ten empty strings, opens fail quickly
// and the USB connection opened before is closed.
void usbUnknownProduct(Ctx& ctx) {
    requireUsbInstances(ctx);
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationB), 1, "open B first");
    const auto marks = marksOf(ctx);
    const std::uint64_t start = nowMs();
    expectUsbList(ctx, kUnknownProduct, {}, "listing");
    ctx.expectEq<long long>(openUsb(ctx, kUnknownProduct, kLocationA), 0, "open by a location");
    ctx.expectEq<long long>(openUsb(ctx, kUnknownProduct, "$"), 0, "open by \"$\"");
    const std::uint64_t took = nowMs() - start;
    ctx.expect(took < 5000, "three lookups took " + std::to_string(took) + " ms");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 0, "closeUSBDevice: B was closed by the failed open");
    expectQuiet(ctx, marks, "unknown product");
}

// closeUSBDevice is no barrier: the next write opens the remembered device
// path again (shared, with the port timeouts) and sends the status request,
// then the data.
void usbWriteAfterClose(Ctx& ctx) {
    requireUsbInstances(ctx);
    Printer& b = ctx.printer(kUsbPrinterB);
    ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationB), 1, "open B");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, "first closeUSBDevice");
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 0, "second closeUSBDevice");
    const auto marks = marksOf(ctx);
    const Bytes receipt = ascii("USB receipt after close\n");
    ctx.expectEq<long long>(NATIVE(ctx, writeUSBData)(ctx.vm.newByteArray(receipt)), 1, "write after close");
    ctx.expectEq(b.traffic(marks.at(kUsbPrinterB), 12 + receipt.size()), kStatusRequest + receipt,
                 "bytes at usb-b");
    expectQuiet(ctx, marks, "write", kUsbPrinterB);
    ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, "closeUSBDevice after the write");
}

// A status read on the USB connection: one status request, the printer's
// four bytes into the array and to sendArrayResults; after closeUSBDevice the
// read opens the device path again.
void usbStatusRead(Ctx& ctx) {
    requireUsbInstances(ctx);
    Printer& b = ctx.printer(kUsbPrinterB);
    const Bytes paperOut{0x1A, 0x32, 0x12, 0x72};
    const struct {
        const char* what;
        bool closeFirst;
    } rows[] = {{"after open", false}, {"after closeUSBDevice", true}};
    for (const auto& row : rows) {
        const std::string where = row.what;
        ctx.control(kUsbPrinterB, "scenario=paper-out\n");
        ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationB), 1, where + ": open B");
        if (row.closeFirst) ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, where + ": closeUSBDevice");
        ctx.statusCalls.clear();
        jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
        const auto marks = marksOf(ctx);
        ctx.expectEq<long long>(NATIVE(ctx, readUSBData)(status, ctx.monitor), 0, where + ": result");
        ctx.expectEq(b.traffic(marks.at(kUsbPrinterB), 12), kStatusRequest, where + ": bytes at usb-b");
        expectQuiet(ctx, marks, where, kUsbPrinterB);
        ctx.expectEq(ctx.vm.byteArray(status), paperOut, where + ": status array");
        if (ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 1, where + ": callbacks")) {
            ctx.expectEq(ctx.statusCalls[0].bytes, paperOut, where + ": bytes given to sendArrayResults");
            ctx.expectEq<long long>(ctx.statusCalls[0].monitorDepth, 1, where + ": monitor depth in the callback");
        }
        ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, where + ": closeUSBDevice after the read");
    }
    ctx.control(kUsbPrinterB, "");
}

// An adapter unplugged and plugged back is a new device with the driver's
// defaults; under Wine those are all-zero timeouts, with which ReadFile waits
// until the whole count came. With the printer silent after the replug, every
// status read and write reopens the port, gives it the timeouts and returns
// within its bounds (a read 200 + 50 ms + the read's 90 ms, a write 50 + 90 ms
// and the data; the bound leaves room for a loaded machine). A read that
// never returned would hold portLock and end the run through the watchdog.
void replugWithSilentPrinter(Ctx& ctx) {
    requireUsbInstances(ctx);
    constexpr std::uint64_t kBoundMs = 1500;
    const struct {
        const char* what;
        const char* printer;
        bool usb;
    } rows[] = {{"COM5", kSerialPort, false}, {"USB B", kUsbPrinterB, true}};
    for (const auto& row : rows) {
        const std::string where = row.what;
        Printer& p = ctx.printer(row.printer);
        if (row.usb) ctx.expectEq<long long>(openUsb(ctx, kUsbProduct, kLocationB), 1, where + ": open");
        else ctx.open(kSerialPort);
        const auto read = [&] {
            jbyteArray status = ctx.vm.newByteArray(Bytes(4, 0xEE));
            return row.usb ? NATIVE(ctx, readUSBData)(status, ctx.monitor) : NATIVE(ctx, readCOMData)(status, ctx.monitor);
        };
        const auto write = [&](const Bytes& data) {
            jbyteArray array = ctx.vm.newByteArray(data);
            return row.usb ? NATIVE(ctx, writeUSBData)(array) : NATIVE(ctx, writeCOMData)(array);
        };
        const Bytes receipt = ascii("after replug\n");
        ctx.control(row.printer, "plugged=0\n");
        ctx.expectEq<long long>(read(), 0, where + ": read while unplugged");
        ctx.expectEq<long long>(write(receipt), -1, where + ": write while unplugged");
        ctx.control(row.printer, "plugged=1\nsilent=1\n");
        ctx.statusCalls.clear();
        const std::size_t mark = p.mark();
        std::string timings;
        for (int round = 1; round <= 3; ++round) {
            const std::string name = where + ": round " + std::to_string(round);
            std::uint64_t start = nowMs();
            ctx.expectEq<long long>(read(), 0, name + ": read");
            const std::uint64_t readMs = nowMs() - start;
            start = nowMs();
            ctx.expectEq<long long>(write(receipt), 1, name + ": write");
            const std::uint64_t writeMs = nowMs() - start;
            ctx.expect(readMs <= kBoundMs, name + ": read took " + std::to_string(readMs) + " ms");
            ctx.expect(writeMs <= kBoundMs, name + ": write took " + std::to_string(writeMs) + " ms");
            timings += " " + std::to_string(readMs) + "/" + std::to_string(writeMs);
        }
        say("    %s after replug, silent printer, read/write ms:%s\n", row.what, timings.c_str());
        const Bytes round = kStatusRequest + kStatusRequest + receipt;
        ctx.expectEq(p.traffic(mark, 3 * round.size()), round + round + round, where + ": bytes at the printer");
        ctx.expectEq<long long>(static_cast<long long>(ctx.statusCalls.size()), 0, where + ": callbacks");
        ctx.control(row.printer, "");
        if (row.usb) ctx.expectEq<long long>(NATIVE(ctx, closeUSBDevice)(), 1, where + ": closeUSBDevice");
    }
}

}  // namespace dlltests
