// The account a network connection keeps of the requests it sent and the
// bytes the printer sent back, so that each byte is taken for what it is.
//
// A printer reads its input in order and answers each real-time status
// request (DLE EOT n) with exactly one byte, each identity query (GS I n)
// with a framed reply ('_', text, NUL). So the byte that answers a request
// is the first one after the answers to every request sent before it. What
// else a printer sends is told apart by its shape:
//   - a status answer is 0xx1xx10 (bits 0 and 7 clear, bits 1 and 4 set);
//   - automatic status back comes in groups of four, the first 0xx1xx00,
//     the other three 0xx0xxxx; such a group answers nothing;
//   - a byte that arrives before the printer's stack acknowledged a request
//     cannot answer it (where the system tells, Linux), nor can any byte
//     while no request is open.
// A byte of another shape (0x00, 0xFF: printers that answer that way, or
// noise) that arrives where an answer is due takes that answer's place, so
// the answers after it keep their places; it is handed on as the answer but
// never confirms anything.
//
// Every request gets its answer within kAnswerLimitMs of being acknowledged
// (of being sent, where the system cannot tell), or never: after that it is
// closed unanswered, and so is the rest of a batch whose answers stopped
// for kBatchGapMs (the serial read's interval limit) after the first (a
// printer that answers only some of the four, or one that answers slowly),
// and an identity reply that stops for kBatchGapMs before its NUL is cut
// off. Each puts the account out of step: a byte that comes later may still
// be the answer given up on, so no answer on that connection confirms a job
// any more.
//
// Pure bookkeeping: no system calls; the caller passes the clock and the
// acknowledged count in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "time_limits.h"

namespace tessvik {

// At most this many requests are kept open; older ones close unanswered.
inline constexpr std::size_t kOpenRequestLimit = 256;

enum class RequestKind { Status, Identity };

struct OpenRequest {
    RequestKind kind = RequestKind::Status;
    std::uint64_t batch = 0;       // the requests sent in one write
    std::uint64_t endOffset = 0;   // stream offset just past the request's bytes
    std::int64_t sentAtMs = 0;
    std::optional<std::int64_t> acknowledgedAtMs;
    // Identity: the reply has begun; its bytes so far; when the last came.
    std::size_t replyBytes = 0;
    std::optional<std::int64_t> lastByteAtMs;
};

struct AnswerAccount {
    std::uint64_t sentBytes = 0;      // every byte handed to the connection
    std::uint64_t nextBatch = 1;
    std::deque<OpenRequest> open;     // oldest first
    // The batch a caller waits for: only its answers are kept (in the order
    // of its requests); answers to any other batch are counted and dropped.
    std::uint64_t waitedBatch = 0;
    std::vector<std::uint8_t> answers;
    std::optional<std::int64_t> firstAnswerAtMs;  // when the first of `answers` came
    bool answersConfirm = false;      // one of `answers` has an answer's shape
    std::vector<std::uint8_t> identityReply;  // of waitedBatch, when an identity query
    bool identityDone = false;        // identityReply is whole (or cut at its limit)
    std::vector<std::uint8_t> statusBack;     // an automatic-status group under way
    std::optional<std::int64_t> lastAnswerAtMs;
    std::uint64_t lastAnswerBatch = 0;
    int dataScan = 0;                 // print data: 1 after DLE, 2 after DLE EOT
    bool everAnswered = false;        // a status answer of the right shape came
    bool outOfStep = false;
    // What was taken for what, for the probe and the tests.
    std::uint64_t unplaced = 0;       // bytes that answer nothing
    std::uint64_t statusBackGroups = 0;
    std::uint64_t lateAnswers = 0;    // answers to a batch nobody waits for
    std::uint64_t oddAnswers = 0;     // answers without an answer's shape
    std::uint64_t closedUnanswered = 0;
    // Status requests given up on whose answers may still come: an answer-
    // shaped byte where an identity reply must start, or where nothing is
    // asked, is one of those while any are owed.
    std::uint64_t owedLate = 0;
    // Of owedLate, those given up on after the printer had answered on
    // this connection: only these are taken before a waited answer.
    std::uint64_t owedOfAnswering = 0;
    // Identity queries given up on before their reply began: a '_' where a
    // status answer is due, or where nothing is asked, starts such a reply
    // while any are owed, and the reply is read to its end.
    std::uint64_t owedReplies = 0;
};

inline constexpr std::size_t kIdentityReplyLimit = 50;

// Records print data handed to the connection. A real-time status request
// inside it (DLE EOT 1 to 4, also split across calls) is answered by the
// printer as it reads it, as any other: it is recorded as a request nobody
// waits for, so that its answer is not taken for a later one's.
void accountData(AnswerAccount& account, const std::uint8_t* data, std::size_t size, std::int64_t nowMs);
// Records `requests` status requests (DLE EOT n, 3 bytes each) sent in one
// write; returns their batch.
std::uint64_t accountStatusRequests(AnswerAccount& account, std::size_t requests, std::int64_t nowMs);
// Records an identity query (GS I n, 3 bytes); returns its batch.
std::uint64_t accountIdentityRequest(AnswerAccount& account, std::int64_t nowMs);

// The printer's stack has acknowledged every byte up to `offset` (the bytes
// sent minus those still unacknowledged); where the system cannot tell,
// call it with account.sentBytes after each send.
void accountAcknowledged(AnswerAccount& account, std::uint64_t offset, std::int64_t nowMs);

// Sorts bytes just read into answers, identity reply bytes, automatic
// status and bytes that cannot be placed.
void accountReceived(AnswerAccount& account, const std::uint8_t* bytes, std::size_t size, std::int64_t nowMs);

// Closes what has waited too long (kAnswerLimitMs, kBatchGapMs). Call it
// only once every byte that has arrived was passed to accountReceived: a
// byte still waiting to be read came before now, and a request must not be
// given up on while its answer sits unread.
void accountExpire(AnswerAccount& account, std::int64_t nowMs);

// Makes `batch` the one whose answers are kept (0: none); answers kept for
// the batch waited before are dropped.
void awaitBatch(AnswerAccount& account, std::uint64_t batch);

// Whether a request of `batch` is still open.
bool batchOpen(const AnswerAccount& account, std::uint64_t batch);

// The earliest time an open request expires, for a wait.
std::optional<std::int64_t> nextExpiry(const AnswerAccount& account);

}  // namespace tessvik
