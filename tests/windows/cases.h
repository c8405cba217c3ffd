// The cases of dll_tests.exe, by the file that holds them. Each takes the
// run's context, fails through it and leaves the ports as the next expects.
#pragma once

#include "harness.h"

namespace dlltests {

// cases_ports.cpp
void beforeAnyOpen(Ctx& ctx);
void serialOpenIdentity(Ctx& ctx);
void serialIdentityFraming(Ctx& ctx);
void serialHighNumber(Ctx& ctx);
void parallelOpenClose(Ctx& ctx);
void missingPorts(Ctx& ctx);
void nullArguments(Ctx& ctx);
void receiptBytes(Ctx& ctx);
void writeAfterClose(Ctx& ctx);
void writeUnplugReplug(Ctx& ctx);
void statusReads(Ctx& ctx);
void missingCallbackMethod(Ctx& ctx);
void throwingCallback(Ctx& ctx);
void callbackWrites(Ctx& ctx);
void statusReadAfterClose(Ctx& ctx);
void parallelOpenSilentPrinter(Ctx& ctx);

// cases_usb.cpp
void usbTwoPrinters(Ctx& ctx);
void usbWithoutLocation(Ctx& ctx);
void usbUnplugged(Ctx& ctx);
void usbUnknownProduct(Ctx& ctx);
void usbWriteAfterClose(Ctx& ctx);
void usbStatusRead(Ctx& ctx);
void replugWithSilentPrinter(Ctx& ctx);

// cases_settings.cpp
void settingsWhileClosed(Ctx& ctx);
void settingsRates(Ctx& ctx);
void settingsFraming(Ctx& ctx);
void settingsFlow(Ctx& ctx);

// cases_network.cpp
std::size_t openNetwork(Ctx& ctx, const char* printer, const std::string& name);
void networkOpenIdentity(Ctx& ctx);
void networkLargeJob(Ctx& ctx);
void networkStatusReads(Ctx& ctx);
void networkDroppedBetweenJobs(Ctx& ctx);
void networkCutMidJob(Ctx& ctx);
void networkFailFast(Ctx& ctx);
void networkSmallCut(Ctx& ctx);
void networkGoneAfterStatus(Ctx& ctx);
void networkNeverReads(Ctx& ctx);
void networkLateAnswerIsNotTheJobs(Ctx& ctx);
void networkNeverAnswers(Ctx& ctx);
void networkWritesAcrossClockWraps(Ctx& ctx);

// cases_printers.cpp
void networkPollAfterIdleClose(Ctx& ctx);
void networkLatePoll(Ctx& ctx);
void serialSlowIdentity(Ctx& ctx);

// cases_threads.cpp
void pollBesideWrites(Ctx& ctx);
void threadStress(Ctx& ctx);
void shiftSoak(Ctx& ctx);

extern int stressSeconds;          // --stress-seconds: the thread case's length
extern std::uint64_t stressSeed;    // --stress-seed: its jobs; 0: from the clock
extern int soakSeconds;            // --soak-seconds: the shift's length

}  // namespace dlltests
