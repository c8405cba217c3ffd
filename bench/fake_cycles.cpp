// Resources over many open/write/poll/close cycles of the port logic, linked
// with the fake platform (tests/unit/fake_platform): waits cost nothing, so
// 100 000 cycles take seconds instead of days.
//
// Cycle i runs one port kind, by i mod 3 within its batch of 1000:
//   serial:   openComDevice, writeComData 1 KiB, pollStatus, closeComDevice
//   parallel: openLptDevice, writeLptData 1 KiB, pollStatus, closeLptDevice
//   USB:      findUsbPrinter, writeUsbData 1 KiB, pollStatus, closeUsbDevice
// and every 100th cycle, after its close, a listUsbPrinters. The status is
// delivered through a lambda built for each poll, as the JNI glue does.
//
// After every cycle: handles the fake has given out and that are still open,
// and registry keys still open, must both be 0. After every batch (all ports
// closed) the fake is checked (no misuse, portLock free, every job received),
// reset, the library's slots are reset, and the heap is sampled with
// mallinfo2. The fake's own records (its call log, handle table, bytes
// received) grow within a batch by design and are dropped by the reset, so
// at a batch boundary the heap holds only what outlives a batch: the
// library's state and the fake's retained capacity, both the same after
// every batch unless something leaks. Every batch runs the same cycles.
//
// glibc keeps up to 7 freed blocks of each size in a per-thread cache, and
// mallinfo2 counts those as in use: the heap figure then wanders by a few
// hundred bytes as the cache fills, with nothing leaked. Unless
// GLIBC_TUNABLES is already set, the program therefore runs itself again
// with the cache off (glibc.malloc.tcache_count=0), so that uordblks counts
// exactly the blocks allocated and not freed.
//
// Pass: handles and keys 0 after every cycle; every call succeeded; heap in
// use (uordblks, and hblkhd for mmapped blocks) at the end within 4 KiB of
// its value after the first batch (the warm-up).
//
//   fake_cycles [--cycles N] [--csv FILE] [--leak-every N]
//
// --cycles: a multiple of 1000 (default 100000). --csv: every sample.
// --leak-every N: every N cycles leaks on purpose 32 bytes, a device handle
// and a registry key, to see the verdict catch each (exit status 1). Lines starting with "6<TAB>" are the
// rows of the bench table (item, figure, measured, target, verdict).
// Exit status: 0 flat, 1 not flat or a call failed, 2 usage.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "port_open_close.h"
#include "port_slots.h"
#include "print_writing.h"
#include "status_polling.h"
#include "usb_lookup.h"

namespace {

using fake::Answers;
using tessvik::PortKind;

constexpr long kBatch = 1000;
constexpr long kListEvery = 100;
constexpr std::size_t kJobSize = 1024;
constexpr long long kHeapBound = 4096;
constexpr const char* kNoThreadCache = "glibc.malloc.tcache_count=0";

const char* const kComName = "COM3";
const char* const kLptName = "LPT1";
const char* const kSpareName = "COM9";  // opened only by --leak-every
const char* const kProductId = "0055";
const char* const kLocation = "Port_#0001.Hub_#0002";
const std::string kHardwareIdKey = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_0471&Pid_0055";
const std::string kInterfaceClass = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// A printer that answers every request: status 0x16 0x12 0x12 0x12 (the
// fake's default), a 12-byte serial number, a firmware version.
void answerEverything(fake::Device& d) {
    d.serialNumber = Answers::always(fake::text("TV1234567890"));
    d.firmware = Answers::always(fake::text("FW 2.04"));
}

// The fake is empty after reset(): two printers by name and, in the USB
// enumeration tree, one instance that is plugged in and one that is not (its
// device path leads nowhere), so each lookup also meets a failing open.
// Returns the plugged-in printer's device path.
std::string setUpDevices(fake::FakePlatform& os) {
    answerEverything(os.device(kComName));
    answerEverything(os.device(kLptName));
    os.device(kSpareName);

    const std::string instance = "5&abc&0&1";
    const std::string tail = "USB#VID_0471&PID_0055#" + instance + kInterfaceClass;
    os.setText(kHardwareIdKey + "\\" + instance, "LocationInformation", kLocation);
    os.setText(kHardwareIdKey + "\\" + instance + "\\Device Parameters", "SymbolicName", "\\??\\" + tail);
    const std::string path = "\\\\.\\" + tail;
    answerEverything(os.device(path));

    os.setText(kHardwareIdKey + "\\5&abc&0&2", "LocationInformation", "Port_#0002.Hub_#0002");
    return path;
}

struct Heap {
    long long inUse;   // uordblks: bytes in use in every arena
    long long mapped;  // hblkhd: bytes in mmapped blocks
};

Heap heapNow() {
    const struct mallinfo2 m = mallinfo2();
    return {static_cast<long long>(m.uordblks), static_cast<long long>(m.hblkhd)};
}

struct Sample {
    long cycles;
    std::size_t maxHandles;  // most handles open after any cycle of the batch
    std::size_t maxKeys;     // most keys open after any cycle of the batch
    Heap heap;
};

struct Totals {
    long failures = 0;  // calls that did not give the expected result
    long polls = 0;
    long delivered = 0;  // status bytes handed to the delivery lambda
    long lists = 0;
    std::string firstFailure;
};

void fail(Totals& totals, long cycle, const std::string& what) {
    if (totals.failures++ == 0) totals.firstFailure = "cycle " + std::to_string(cycle) + ": " + what;
}

// One cycle of `kind`; the port is closed again when it returns.
void runCycle(PortKind kind, long cycle, const std::vector<std::uint8_t>& job, Totals& totals) {
    switch (kind) {
    case PortKind::Com:
        if (tessvik::openComDevice(kComName) != 1) fail(totals, cycle, "openComDevice");
        if (tessvik::writeComData(job.data(), job.size()) != 1) fail(totals, cycle, "writeComData");
        break;
    case PortKind::Lpt:
        if (tessvik::openLptDevice(kLptName) != 1) fail(totals, cycle, "openLptDevice");
        if (tessvik::writeLptData(job.data(), job.size()) != 1) fail(totals, cycle, "writeLptData");
        break;
    case PortKind::Usb:
        if (tessvik::findUsbPrinter(kProductId, kLocation) != 1) fail(totals, cycle, "findUsbPrinter");
        if (tessvik::writeUsbData(job.data(), job.size()) != 1) fail(totals, cycle, "writeUsbData");
        break;
    }

    // The JNI glue captures its environment by reference, more than fits a
    // std::function's own storage: one allocation per poll, freed after it.
    std::uint8_t status[4] = {};
    long seen = 0;
    std::uint8_t first = 0;
    const int result = tessvik::pollStatus(kind, status, sizeof status,
                                           [&](const std::uint8_t* bytes, std::size_t count) {
                                               seen += static_cast<long>(count);
                                               first = bytes[0];
                                               totals.delivered += static_cast<long>(count);
                                               return 1;
                                           });
    ++totals.polls;
    if (result != 1 || seen != 4 || first != 0x16) fail(totals, cycle, "pollStatus");

    switch (kind) {
    case PortKind::Com:
        tessvik::closeComDevice();
        if (tessvik::isOpen(PortKind::Com)) fail(totals, cycle, "closeComDevice");
        break;
    case PortKind::Lpt:
        if (tessvik::closeLptDevice() != 1) fail(totals, cycle, "closeLptDevice");
        break;
    case PortKind::Usb:
        if (tessvik::closeUsbDevice() != 1) fail(totals, cycle, "closeUsbDevice");
        break;
    }

    if (cycle % kListEvery == kListEvery - 1) {
        const std::vector<std::string> listed = tessvik::listUsbPrinters(kProductId);
        ++totals.lists;
        if (listed != std::vector<std::string>{kLocation}) fail(totals, cycle, "listUsbPrinters");
    }
}

std::string withSpaces(long long value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), " ");
    return (value < 0 ? "-" : "") + digits;
}

std::string signedBytes(long long value) { return (value > 0 ? "+" : "") + withSpaces(value) + " B"; }

int usage() {
    std::fprintf(stderr, "usage: fake_cycles [--cycles N (multiple of %ld)] [--csv FILE] [--leak-every N]\n", kBatch);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("GLIBC_TUNABLES")) {
        setenv("GLIBC_TUNABLES", kNoThreadCache, 1);
        execv("/proc/self/exe", argv);
        std::perror("fake_cycles: execv /proc/self/exe");  // and go on with the cache
    }
    const char* tunables = std::getenv("GLIBC_TUNABLES");

    long cycles = 100000;
    long leakEvery = 0;
    const char* csvPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--cycles") == 0 && hasValue) {
            cycles = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "--leak-every") == 0 && hasValue) {
            leakEvery = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "--csv") == 0 && hasValue) {
            csvPath = argv[++i];
        } else {
            return usage();
        }
    }
    if (cycles < 2 * kBatch || cycles % kBatch != 0 || leakEvery < 0) return usage();

    fake::FakePlatform& os = fake::platform();
    os.reset();
    tessvik::resetSlotsForTesting();

    std::vector<std::uint8_t> job(kJobSize);
    // Printable text only: no byte of it starts a request the printer answers.
    for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<std::uint8_t>('A' + i % 26);

    Totals totals;
    std::vector<Sample> samples;
    std::vector<void*> leaked;
    // Reserved now: their growth would show in the heap figures.
    samples.reserve(static_cast<std::size_t>(cycles / kBatch));
    if (leakEvery > 0) leaked.reserve(static_cast<std::size_t>(cycles / leakEvery));
    long cyclesWithHandles = 0, cyclesWithKeys = 0;
    std::string batchProblem;
    const auto started = std::chrono::steady_clock::now();

    try {
        std::string usbPath = setUpDevices(os);
        Sample batch{0, 0, 0, {0, 0}};
        for (long cycle = 0; cycle < cycles; ++cycle) {
            const long inBatch = cycle % kBatch;
            const PortKind kind = inBatch % 3 == 0 ? PortKind::Com : inBatch % 3 == 1 ? PortKind::Lpt : PortKind::Usb;
            runCycle(kind, cycle, job, totals);
            if (leakEvery > 0 && cycle % leakEvery == leakEvery - 1) {
                leaked.push_back(std::malloc(32));
                tessvik::platform::openDevice(kSpareName, tessvik::platform::OpenMode::Exclusive);
                tessvik::platform::RegKey key;
                tessvik::platform::openKey(tessvik::platform::kLocalMachine, "SYSTEM", &key);
            }

            // Handles open whose close was never tried: with no faults set,
            // every close succeeds (a failing one shows as a failed call), so
            // this is every handle still open.
            const std::size_t handles = os.leakedHandles({}).size();
            const std::size_t keys = os.keysOpen().size();
            batch.maxHandles = std::max(batch.maxHandles, handles);
            batch.maxKeys = std::max(batch.maxKeys, keys);
            cyclesWithHandles += handles != 0;
            cyclesWithKeys += keys != 0;

            if (inBatch != kBatch - 1) continue;

            // End of a batch: every port is closed; check the fake's view of
            // it, then start the next batch from a clean fake and clean slots.
            const long perKind = kBatch / 3;  // serial cycles per batch; parallel and USB the same or one fewer
            const long jobsCom = perKind + (kBatch % 3 > 0), jobsLpt = perKind + (kBatch % 3 > 1), jobsUsb = perKind;
            const std::vector<std::string> misuse = os.misuse();
            std::string problem;
            if (!misuse.empty()) problem = "fake reports misuse: " + misuse.front();
            if (os.lockDepth() != 0) problem = "portLock still held";
            if (tessvik::isOpen(PortKind::Com) || tessvik::isOpen(PortKind::Lpt) || tessvik::isOpen(PortKind::Usb))
                problem = "a slot is still open";
            if (os.device(kComName).printed().size() != jobsCom * kJobSize ||
                os.device(kLptName).printed().size() != jobsLpt * kJobSize ||
                os.device(usbPath).printed().size() != jobsUsb * kJobSize)
                problem = "print data received differs from the jobs sent";
            if (!problem.empty() && batchProblem.empty())
                batchProblem = "batch ending at cycle " + std::to_string(cycle + 1) + ": " + problem;

            os.reset();
            tessvik::resetSlotsForTesting();
            batch.cycles = cycle + 1;
            batch.heap = heapNow();
            samples.push_back(batch);
            batch = Sample{0, 0, 0, {0, 0}};
            usbPath = setUpDevices(os);
        }
    } catch (const std::exception& e) {
        std::printf("fake_cycles: stopped: %s\n", e.what());
        std::printf("6\tfake platform: cycles run\tstopped (%s)\t%ld\tMISSED\n", e.what(), cycles);
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const Sample& warm = samples.front();
    const Sample& last = samples.back();
    long long lowIn = last.heap.inUse, highIn = lowIn, lowMap = last.heap.mapped, highMap = lowMap;
    long differing = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const Heap& h = samples[i].heap;
        lowIn = std::min(lowIn, h.inUse), highIn = std::max(highIn, h.inUse);
        lowMap = std::min(lowMap, h.mapped), highMap = std::max(highMap, h.mapped);
        differing += h.inUse != warm.heap.inUse || h.mapped != warm.heap.mapped;
    }
    const long long driftIn = last.heap.inUse - warm.heap.inUse;
    const long long driftMap = last.heap.mapped - warm.heap.mapped;

    if (csvPath) {
        if (std::FILE* csv = std::fopen(csvPath, "w")) {
            std::fprintf(csv, "cycles,max_handles_open,max_keys_open,uordblks,hblkhd\n");
            for (const Sample& s : samples)
                std::fprintf(csv, "%ld,%zu,%zu,%lld,%lld\n", s.cycles, s.maxHandles, s.maxKeys, s.heap.inUse,
                             s.heap.mapped);
            std::fclose(csv);
        } else {
            std::fprintf(stderr, "fake_cycles: cannot write %s\n", csvPath);
        }
    }

    std::printf("6. Resources on the fake platform: %ld cycles (serial, parallel, USB in turn; "
                "a listing every %ld) in %.1f s; GLIBC_TUNABLES=%s\n",
                cycles, kListEvery, seconds, tunables ? tunables : "");
    std::printf("  %8s  %13s  %10s  %14s  %12s  %12s\n", "cycles", "handles open", "keys open", "uordblks",
                "vs warm-up", "hblkhd");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        const bool shown = i == 0 || i + 1 == samples.size() || s.cycles % (10 * kBatch) == 0 ||
                           s.heap.inUse != samples[i - 1].heap.inUse || s.heap.mapped != samples[i - 1].heap.mapped;
        if (!shown) continue;
        std::printf("  %8ld  %13zu  %10zu  %14s  %12s  %12s\n", s.cycles, s.maxHandles, s.maxKeys,
                    withSpaces(s.heap.inUse).c_str(), i == 0 ? "warm-up" : signedBytes(s.heap.inUse - warm.heap.inUse).c_str(),
                    withSpaces(s.heap.mapped).c_str());
    }
    std::printf("  (handles and keys: the most open after any cycle of the 1000 ending there; heap: read after\n"
                "   the batch, with every port closed and the fake reset; rows shown every 10 000 cycles and\n"
                "   wherever the heap changed)\n");

    const bool callsOk = totals.failures == 0 && batchProblem.empty();
    const bool handlesOk = cyclesWithHandles == 0;
    const bool keysOk = cyclesWithKeys == 0;
    const bool heapOk = std::llabs(driftIn) <= kHeapBound && std::llabs(driftMap) <= kHeapBound;
    const auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };

    std::printf("  calls: %ld polls delivered %ld status bytes, %ld listings; failed calls: %ld%s%s\n", totals.polls,
                totals.delivered, totals.lists, totals.failures,
                totals.firstFailure.empty() ? "" : ", first: ", totals.firstFailure.c_str());
    if (!batchProblem.empty()) std::printf("  %s\n", batchProblem.c_str());
    std::printf("  cycles ending with a handle open: %ld; with a registry key open: %ld\n", cyclesWithHandles,
                cyclesWithKeys);
    std::printf("  heap in use (uordblks) after %ld -> %ld cycles: %s -> %s B (%s; after warm-up min..max %s..%s)\n",
                warm.cycles, last.cycles, withSpaces(warm.heap.inUse).c_str(), withSpaces(last.heap.inUse).c_str(),
                signedBytes(driftIn).c_str(), withSpaces(lowIn).c_str(), withSpaces(highIn).c_str());
    std::printf("  mmapped (hblkhd): %s -> %s B (%s); samples after warm-up differing from it: %ld of %zu\n",
                withSpaces(warm.heap.mapped).c_str(), withSpaces(last.heap.mapped).c_str(),
                signedBytes(driftMap).c_str(), differing, samples.size() - 1);
    if (leakEvery > 0)
        std::printf("  (leaked on purpose every %ld cycles: 32 B, a handle, a key; %zu times)\n", leakEvery,
                    leaked.size());
    const bool flat = callsOk && handlesOk && keysOk && heapOk;
    std::printf("  verdict: %s\n", flat ? "flat" : "NOT FLAT");

    // Rows of the bench table.
    std::printf("6\tfake platform: cycles run (serial/parallel/USB in turn, a listing every %ld), failed calls\t"
                "%ld in %.1f s, %ld failed\t%ld, 0 failed\t%s\n",
                kListEvery, cycles, seconds, totals.failures, cycles, verdict(callsOk));
    std::printf("6\tfake platform: cycles ending with a device handle / registry key open\t%ld / %ld\t0 / 0\t%s\n",
                cyclesWithHandles, cyclesWithKeys, verdict(handlesOk && keysOk));
    const std::string mode = tunables && std::strcmp(tunables, kNoThreadCache) == 0
                                 ? "thread cache off"
                                 : "GLIBC_TUNABLES=" + std::string(tunables ? tunables : "");
    std::printf("6\tfake platform: heap in use (mallinfo2 uordblks, %s), cycle %ld -> %ld\t%s -> %s B (%s), "
                "min..max %s..%s\twithin 4 KiB\t%s\n",
                mode.c_str(), warm.cycles, last.cycles, withSpaces(warm.heap.inUse).c_str(), withSpaces(last.heap.inUse).c_str(),
                signedBytes(driftIn).c_str(), withSpaces(lowIn).c_str(), withSpaces(highIn).c_str(),
                verdict(std::llabs(driftIn) <= kHeapBound));
    std::printf("6\tfake platform: mmapped (hblkhd) cycle %ld -> %ld; samples differing from warm-up\t%s -> %s B; "
                "%ld of %zu\twithin 4 KiB\t%s\n",
                warm.cycles, last.cycles, withSpaces(warm.heap.mapped).c_str(), withSpaces(last.heap.mapped).c_str(),
                differing, samples.size() - 1, verdict(std::llabs(driftMap) <= kHeapBound));

    for (void* p : leaked) std::free(p);
    return flat ? 0 : 1;
}
