#include "answer_account.h"

#include <algorithm>

namespace tessvik {

namespace {

constexpr std::uint8_t kIdentityHeader = 0x5F;  // '_'
constexpr std::size_t kRequestBytes = 3;        // DLE EOT n, GS I n

bool answerShaped(std::uint8_t b) { return (b & 0x93) == 0x12; }
bool statusBackStart(std::uint8_t b) { return (b & 0x93) == 0x10; }
bool statusBackRest(std::uint8_t b) { return (b & 0x90) == 0; }

std::uint64_t addRequests(AnswerAccount& account, RequestKind kind, std::size_t count, std::int64_t nowMs) {
    account.dataScan = 0;
    const std::uint64_t batch = account.nextBatch++;
    for (std::size_t i = 0; i < count; ++i) {
        account.sentBytes += kRequestBytes;
        OpenRequest request;
        request.kind = kind;
        request.batch = batch;
        request.endOffset = account.sentBytes;
        request.sentAtMs = nowMs;
        account.open.push_back(request);
    }
    // A printer that answers nothing must not make the account grow for
    // weeks: the oldest requests go, unanswered.
    while (account.open.size() > kOpenRequestLimit) {
        account.open.pop_front();
        ++account.closedUnanswered;
        account.outOfStep = true;
    }
    return batch;
}

// Gives up on the oldest request. `mayStillCome`: its answer could still
// arrive (it is late, not skipped), and would then be taken for a later
// one: the account is out of step. A printer that ignores GS I (many do)
// sends nothing for it, and a reply that comes after all is framed: only
// status requests count.
void closeUnanswered(AnswerAccount& account, bool mayStillCome) {
    const OpenRequest& front = account.open.front();
    if (front.kind == RequestKind::Status) {
        account.outOfStep = account.outOfStep || mayStillCome;
        ++account.closedUnanswered;
        if (mayStillCome) ++account.owedLate;
        if (mayStillCome && account.everAnswered) ++account.owedOfAnswering;
    } else if (mayStillCome) {
        ++account.owedReplies;
    }
    account.open.pop_front();
}

// The header of an identity reply given up on before it began: the reply is
// read to its end as one nobody waits for, so its text is never an answer.
bool takeOwedReply(AnswerAccount& account, std::uint8_t b, std::int64_t nowMs) {
    if (account.owedReplies == 0 || b != kIdentityHeader) return false;
    --account.owedReplies;
    OpenRequest late;
    late.kind = RequestKind::Identity;
    late.batch = 0;  // nobody's
    late.acknowledgedAtMs = nowMs;
    late.replyBytes = 1;
    late.lastByteAtMs = nowMs;
    account.open.push_front(late);
    return true;
}

void takeAnswer(AnswerAccount& account, std::uint8_t b, std::int64_t nowMs) {
    const std::uint64_t batch = account.open.front().batch;
    account.open.pop_front();
    const bool shaped = answerShaped(b);
    account.everAnswered = account.everAnswered || shaped;
    if (!shaped) ++account.oddAnswers;
    account.lastAnswerAtMs = nowMs;
    account.lastAnswerBatch = batch;
    if (batch != account.waitedBatch) {
        ++account.lateAnswers;
        return;
    }
    if (account.answers.empty()) account.firstAnswerAtMs = nowMs;
    account.answers.push_back(b);
    account.answersConfirm = account.answersConfirm || shaped;
}

// An answer-shaped byte while answers given up on are owed is one of them:
// a printer that answers, if late.
bool takeOwed(AnswerAccount& account, std::uint8_t b) {
    if (account.owedLate == 0 || !answerShaped(b)) return false;
    --account.owedLate;
    account.owedOfAnswering = std::min(account.owedOfAnswering, account.owedLate);
    ++account.lateAnswers;
    account.everAnswered = true;
    return true;
}

// Where this request's answer is due: an owed answer first only when it
// was given up on after the printer had answered (see place()).
bool takeOwedOfAnswering(AnswerAccount& account, std::uint8_t b) {
    return account.owedOfAnswering > 0 && takeOwed(account, b);
}

// Ends the reply under way at the front without its NUL: what came is kept.
// The rest of it may still come, and its text would be taken for answers.
void cutReply(AnswerAccount& account) {
    const std::uint64_t batch = account.open.front().batch;
    if (batch != 0 && batch == account.waitedBatch) account.identityDone = true;
    account.open.pop_front();
    account.outOfStep = true;
}

bool identityOpen(const AnswerAccount& account) {
    return std::any_of(account.open.begin(), account.open.end(),
                       [](const OpenRequest& r) { return r.kind == RequestKind::Identity; });
}

// One byte, with the statusBack group already dealt with.
void place(AnswerAccount& account, std::uint8_t b, std::int64_t nowMs) {
    for (;;) {
        if (account.open.empty() || !account.open.front().acknowledgedAtMs) {
            // Nothing asked, or the printer cannot have read the question yet.
            if (statusBackStart(b)) account.statusBack.push_back(b);
            else if (!takeOwed(account, b) && !takeOwedReply(account, b, nowMs)) ++account.unplaced;
            return;
        }
        OpenRequest& front = account.open.front();
        if (front.kind == RequestKind::Identity) {
            // A late answer to a request given up on comes before the reply.
            if (front.replyBytes == 0 && takeOwed(account, b)) return;
            if (front.replyBytes == 0 && b != kIdentityHeader) {
                if (statusBackStart(b)) {
                    account.statusBack.push_back(b);
                    return;
                }
                // The printer went past the query without a reply.
                account.open.pop_front();
                continue;
            }
            // A byte that comes once the reply has stopped for kBatchGapMs is
            // no part of it (automatic status, a byte of the printer's own),
            // also when it is read before the stall was seen.
            if (front.lastByteAtMs && nowMs - *front.lastByteAtMs >= kBatchGapMs) {
                cutReply(account);
                continue;
            }
            // A reply nobody waits for any more is still read to its end, so
            // that its text is not taken for answers.
            const bool mine = front.batch != 0 && front.batch == account.waitedBatch;
            if (mine) account.identityReply.push_back(b);
            ++front.replyBytes;
            front.lastByteAtMs = nowMs;
            if (b == 0 || front.replyBytes >= kIdentityReplyLimit) {
                if (mine) account.identityDone = true;
                account.open.pop_front();
            }
            return;
        }
        if (statusBackStart(b)) {
            account.statusBack.push_back(b);
            return;
        }
        // The header of an identity reply while status requests before its
        // query are open: the printer went past those without answering.
        if (b == kIdentityHeader && identityOpen(account)) {
            while (account.open.front().kind == RequestKind::Status) closeUnanswered(account, true);
            continue;
        }
        // While answers given up on are owed, an answer-shaped byte is one
        // of them, not this request's: a printer answers in order, and a
        // poll whose wait outlasts an earlier request's limit must not hand
        // on that request's late answer as its own. Only answers given up
        // on after the printer had answered on this connection: one that
        // never had (off behind a print server that keeps the connection)
        // was silent, not late, and its first answers once it is on are
        // this request's.
        if (takeOwedOfAnswering(account, b)) return;
        if (takeOwedReply(account, b, nowMs)) return;
        takeAnswer(account, b, nowMs);
        return;
    }
}

}  // namespace

void accountData(AnswerAccount& account, const std::uint8_t* data, std::size_t size, std::int64_t nowMs) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        ++account.sentBytes;
        if (account.dataScan == 2 && b >= 1 && b <= 4) {
            OpenRequest request;
            request.batch = account.nextBatch++;
            request.endOffset = account.sentBytes;
            request.sentAtMs = nowMs;
            account.open.push_back(request);
            account.dataScan = 0;
        } else if (b == 0x10) {
            account.dataScan = 1;
        } else {
            account.dataScan = account.dataScan == 1 && b == 0x04 ? 2 : 0;
        }
    }
    while (account.open.size() > kOpenRequestLimit) {
        account.open.pop_front();
        ++account.closedUnanswered;
        account.outOfStep = true;
    }
}

std::uint64_t accountStatusRequests(AnswerAccount& account, std::size_t requests, std::int64_t nowMs) {
    return addRequests(account, RequestKind::Status, requests, nowMs);
}

std::uint64_t accountIdentityRequest(AnswerAccount& account, std::int64_t nowMs) {
    return addRequests(account, RequestKind::Identity, 1, nowMs);
}

void accountAcknowledged(AnswerAccount& account, std::uint64_t offset, std::int64_t nowMs) {
    for (OpenRequest& request : account.open) {
        if (request.endOffset > offset) break;
        if (!request.acknowledgedAtMs) request.acknowledgedAtMs = nowMs;
    }
}

void accountReceived(AnswerAccount& account, const std::uint8_t* bytes, std::size_t size, std::int64_t nowMs) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        if (!account.statusBack.empty()) {
            if (statusBackRest(b)) {
                account.statusBack.push_back(b);
                if (account.statusBack.size() == 4) {
                    ++account.statusBackGroups;
                    account.statusBack.clear();
                }
                continue;
            }
            // Not a group after all: its first byte answers nothing.
            account.unplaced += account.statusBack.size();
            account.statusBack.clear();
        }
        place(account, b, nowMs);
    }
}

namespace {

// When the oldest open request stops waiting for its answer.
std::optional<std::int64_t> expiryOf(const AnswerAccount& account) {
    if (account.open.empty()) return std::nullopt;
    const OpenRequest& front = account.open.front();
    if (!front.acknowledgedAtMs) return std::nullopt;
    // A reply comes whole; one that stops before its NUL is cut off.
    if (front.lastByteAtMs) return *front.lastByteAtMs + kBatchGapMs;
    std::int64_t at = *front.acknowledgedAtMs + kAnswerLimitMs;
    // A batch whose answers began and then stopped.
    if (front.kind == RequestKind::Status && front.batch == account.lastAnswerBatch && account.lastAnswerAtMs)
        at = std::min(at, *account.lastAnswerAtMs + kBatchGapMs);
    return at;
}

}  // namespace

void accountExpire(AnswerAccount& account, std::int64_t nowMs) {
    for (std::optional<std::int64_t> at = expiryOf(account); at && nowMs >= *at; at = expiryOf(account)) {
        const OpenRequest& front = account.open.front();
        if (front.lastByteAtMs) {
            cutReply(account);
            continue;
        }
        // Nothing within the limit, or the rest of a batch whose answers
        // began and stopped: the printer skipped them (one that answers
        // some of the four) or answers slowly; which, nobody can tell.
        closeUnanswered(account, true);
    }
}

void awaitBatch(AnswerAccount& account, std::uint64_t batch) {
    account.waitedBatch = batch;
    account.answers.clear();
    account.firstAnswerAtMs.reset();
    account.answersConfirm = false;
    account.identityReply.clear();
    account.identityDone = false;
}

bool batchOpen(const AnswerAccount& account, std::uint64_t batch) {
    return std::any_of(account.open.begin(), account.open.end(),
                       [batch](const OpenRequest& r) { return r.batch == batch; });
}

std::optional<std::int64_t> nextExpiry(const AnswerAccount& account) { return expiryOf(account); }

}  // namespace tessvik
