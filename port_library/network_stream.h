// A network printer's connection, which the serial slot holds in place of a
// device: the rules a serial port's driver gives its handle (timeouts, the
// line gone), built on the seam's single socket calls; the status and
// identity exchanges; and the delivery of a print job. Every byte the printer
// sends goes to the connection's account of requests and answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "answer_account.h"
#include "platform/platform.h"
#include "printer_commands.h"
#include "time_limits.h"

namespace tessvik {

// What this file keeps for one connection: the slot that holds the
// connection holds it too (port_slots.h), and a new connection starts with a
// new one, so nothing of an earlier connection carries over. Used only by
// the thread that holds portLock.
struct ConnectionState {
    std::optional<platform::Timeouts> timeouts;
    bool undelivered = false;  // a job failed on it: reset it on close
    // Whether the system counts unacknowledged bytes on it (asked once).
    std::optional<bool> counted;
    AnswerAccount account;
    // How long after its request the last status exchange's first answer
    // came (none when none came), for the probe.
    std::optional<std::int64_t> lastAnsweredAfterMs;
};

void applyConnectionTimeouts(ConnectionState& connection, const platform::Timeouts& timeouts);
// Takes what the printer sent into the account; false when it is gone.
bool purgeConnection(platform::Handle socket, ConnectionState& connection);

// Closes so that the bytes already sent still arrive: shuts the sending
// side, reads and drops what the printer still sends until it ends its side
// (at most kCloseDrainMs), then closes; unread replies left behind would make
// the system reset the connection and the printer lose the end of a job. A
// connection whose job was not delivered is reset instead, so that nothing
// of that job arrives after the write reported it lost.
bool closeConnection(platform::Handle socket, const ConnectionState& connection);

// Sends a print job whole, then a status request, and waits until the
// printer has the job: what confirms it is told at confirmDelivery
// (network_stream.cpp). The write gives up at the serial write limit for its
// size (multiplier x size + constant, and an answer gets at least
// kAnswerLimitMs), or once the printer has taken nothing for kNetworkStallMs,
// whichever comes first. On a connection out of step (an answer that did not
// come in time may still come) nothing is sent: the caller's recovery sends
// the job on a new connection.
// True when confirmed. False when not; the connection is then not used for
// this job again.
bool deliverJob(platform::Handle socket, ConnectionState& connection, const std::uint8_t* data, std::size_t size);

// Which of deliverJob's three ways confirmed the last job it reported
// delivered: the answer, the acknowledged bytes and the window, or the
// window alone. None when the last one was not delivered. Call with
// portLock held.
enum class DeliveryProof { None, Answer, Acknowledged, StayedUp };
DeliveryProof lastDeliveryProof();

// The status exchange on a connection: sends the status request, waits
// kAnswerWaitMs, then up to the read timeouts for the answers to that very
// request (late answers to earlier ones go to the account as what they are),
// and hands back those, in order. For a poll (StatusWait::Poll) to a printer
// that has answered on this connection: up to kPollAnswerLimitMs after the
// request instead, or until the account closes the batch (its answers
// stopped for kBatchGapMs).
StatusExchange exchangeConnectionStatus(platform::Handle socket, ConnectionState& connection, std::uint8_t* reply,
                                        std::size_t capacity, StatusWait wait = StatusWait::Port);

// Sends an identity query (GS I n) and reads its framed reply into `reply`
// within the read timeouts. False when the query could not be sent. The
// account keeps as much of a reply as the reply buffer holds.
static_assert(kIdentityReplyLimit == kIdentityReplySize);
bool askConnectionIdentity(platform::Handle socket, ConnectionState& connection, const std::uint8_t* request,
                           std::size_t size, std::uint8_t* reply, std::size_t capacity, std::size_t* got);

// Whether a printer that answers has fallen out of step on this connection
// (an answer it owes may still come and be taken for a later one): writes
// and polls then start on a new connection.
bool connectionOutOfStep(const ConnectionState& connection);

// The printer behind this new connection answered status requests on an
// earlier one (after a reconnect): its silence is then no delivery.
void markPrinterAnswers(ConnectionState& connection);

}  // namespace tessvik
