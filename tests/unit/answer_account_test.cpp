// The account of requests and answers on a network connection, bytes in,
// attribution out: which answers the waited request got, whether they
// confirm, and what else the printer's bytes were taken for.
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "answer_account.h"

namespace {

using tessvik::AnswerAccount;
using Bytes = std::vector<std::uint8_t>;

// One step of a case, at the time the case's clock shows.
struct Status {       // a batch of status requests (the library sends 4)
    std::size_t requests = 4;
    bool waited = true;  // the caller waits for this batch from now on
};
struct Identity {     // an identity query
    bool waited = true;
};
struct Acknowledge {};  // the printer's stack acknowledges everything sent
struct Receive {
    Bytes bytes;
};
struct Pass {         // time passes, then what waited too long is closed
    std::int64_t ms;
};
struct Later {        // time passes before the next read; nothing is closed meanwhile
    std::int64_t ms;
};
struct StopWaiting {};  // the caller has gone
struct Data {           // print data, in pieces as the system took them
    std::vector<Bytes> pieces;
};
using Step = std::variant<Status, Identity, Acknowledge, Receive, Pass, Later, StopWaiting, Data>;

struct Expected {
    Bytes answers;        // to the waited batch
    bool confirms;
    bool outOfStep;
    std::uint64_t unplaced = 0;
    std::uint64_t statusBack = 0;
    std::uint64_t late = 0;
    Bytes identity = {};  // the identity reply the waited query got
};

struct Case {
    const char* what;
    std::vector<Step> steps;
    Expected expected;
};

AnswerAccount run(const std::vector<Step>& steps) {
    AnswerAccount account;
    std::int64_t now = 1000;
    for (const Step& step : steps) {
        if (const auto* s = std::get_if<Status>(&step)) {
            const std::uint64_t batch = tessvik::accountStatusRequests(account, s->requests, now);
            if (s->waited) tessvik::awaitBatch(account, batch);
        } else if (const auto* i = std::get_if<Identity>(&step)) {
            const std::uint64_t batch = tessvik::accountIdentityRequest(account, now);
            if (i->waited) tessvik::awaitBatch(account, batch);
        } else if (std::holds_alternative<Acknowledge>(step)) {
            tessvik::accountAcknowledged(account, account.sentBytes, now);
        } else if (const auto* r = std::get_if<Receive>(&step)) {
            tessvik::accountReceived(account, r->bytes.data(), r->bytes.size(), now);
        } else if (const auto* p = std::get_if<Pass>(&step)) {
            now += p->ms;
            tessvik::accountExpire(account, now);
        } else if (const auto* l = std::get_if<Later>(&step)) {
            now += l->ms;
        } else if (const auto* d = std::get_if<Data>(&step)) {
            for (const Bytes& piece : d->pieces) tessvik::accountData(account, piece.data(), piece.size(), now);
        } else {
            tessvik::awaitBatch(account, 0);
        }
    }
    return account;
}

Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s) + 1); }  // with its NUL

TEST(AnswerAccount, AttributesEveryByte) {
    const Bytes state{0x16, 0x12, 0x12, 0x12};  // drawer open, online
    const Bytes closed{0x12, 0x12, 0x12, 0x12};
    const Case cases[] = {
        {"answers at once", {Status{}, Acknowledge{}, Receive{state}}, {state, true, false}},
        {"each answer in its own segment",
         {Status{}, Acknowledge{}, Receive{{0x16}}, Pass{5}, Receive{{0x12}}, Receive{{0x12}}, Receive{{0x12}}},
         {state, true, false}},
        // The request before (a write's, before its job) is answered late: its
        // answers are taken as its own, the next four as the job's.
        {"late answers to the request before",
         {Status{}, StopWaiting{}, Acknowledge{}, Status{}, Acknowledge{}, Receive{state}, Pass{150}, Receive{closed}},
         {closed, true, false, 0, 0, 4}},
        {"late answers only: nothing for the waited request",
         {Status{}, StopWaiting{}, Acknowledge{}, Status{}, Acknowledge{}, Pass{150}, Receive{state}},
         {{}, false, false, 0, 0, 4}},
        // Bytes read while the request is not acknowledged (the printer's
        // window is shut) cannot answer it, whatever their shape.
        {"before the acknowledgement", {Status{}, Receive{{0x12, 0x12}}, Acknowledge{}, Receive{state}},
         {state, true, false, 2}},
        {"with no request open", {Receive{{0x12}}, Status{}, Acknowledge{}, Receive{state}}, {state, true, false, 1}},
        {"an automatic status group first",
         {Status{}, Acknowledge{}, Receive{{0x10, 0x00, 0x00, 0x00}}, Receive{state}},
         {state, true, false, 0, 1}},
        {"an automatic status group between two answers",
         {Status{}, Acknowledge{}, Receive{{0x16, 0x14, 0x20, 0x00, 0x0F, 0x12, 0x12, 0x12}}},
         {state, true, false, 0, 1}},
        {"an automatic status group while nothing is asked", {Receive{{0x18, 0x01, 0x02, 0x03}}},
         {{}, false, false, 0, 1}},
        // 0x10 then a byte that cannot go on a group: the 0x10 answers nothing.
        {"a broken group", {Status{}, Acknowledge{}, Receive{{0x10, 0x16, 0x12, 0x12, 0x12}}},
         {state, true, false, 1}},
        // Printers that answer 0x00 or 0xFF: one byte per request still, handed
        // on, but such bytes never confirm.
        {"answers of another shape", {Status{}, Acknowledge{}, Receive{{0xFF, 0xFF, 0xFF, 0xFF}}},
         {{0xFF, 0xFF, 0xFF, 0xFF}, false, false}},
        {"one answer of another shape keeps the others in place",
         {Status{}, Acknowledge{}, Receive{{0x00, 0x12, 0x12, 0x12}}},
         {{0x00, 0x12, 0x12, 0x12}, true, false}},
        // Nothing comes within the limit: the request is closed unanswered, and
        // an answer after that could be its own: out of step. README: "an
        // answer that has not come 2 seconds after the printer's stack
        // acknowledged its request" is given up. A printer that had answered
        // on the connection before is late: the answers that come next are
        // those owed, never the later batch's. One that never had is silent
        // (off behind a print server that keeps the connection): its first
        // answers once it is on are the waited batch's, however many polls
        // it missed.
        {"no answer within the limit",
         {Status{}, StopWaiting{}, Acknowledge{}, Pass{2000}, Status{}, Acknowledge{},
          Receive{state}},
         {state, true, true}},
        {"no answer within the limit from a printer that had answered",
         {Status{}, Acknowledge{}, Receive{closed}, Status{}, StopWaiting{}, Acknowledge{}, Pass{2000}, Status{},
          Acknowledge{}, Receive{state}},
         {{}, false, true, 0, 0, 4}},
        {"a silent printer missed five polls, then answers at once",
         {Status{}, Acknowledge{}, Pass{2000}, Status{}, Acknowledge{}, Pass{2000}, Status{}, Acknowledge{},
          Pass{2000}, Status{}, Acknowledge{}, Pass{2000}, Status{}, Acknowledge{}, Pass{2000}, Status{},
          Acknowledge{}, Receive{state}},
         {state, true, true}},
        // An identity query given up on before its reply began: the reply
        // that comes after all is read to its NUL, never taken for answers.
        {"a reply given up on, then where a status answer is due",
         {Identity{false}, Acknowledge{}, Pass{2000}, Status{}, Acknowledge{}, Receive{text("_SN")}, Receive{state}},
         {state, true, false}},
        {"no answer within the limit, then the owed ones and the later batch's",
         {Status{}, Acknowledge{}, Receive{closed}, Status{}, StopWaiting{}, Acknowledge{}, Pass{2000}, Status{},
          Acknowledge{}, Receive{state}, Receive{{0x12, 0x12, 0x12, 0x12}}},
         {{0x12, 0x12, 0x12, 0x12}, true, true, 0, 0, 4}},
        {"the limit counts from the acknowledgement",
         {Status{}, StopWaiting{}, Pass{5000}, Acknowledge{}, Pass{1999}, Status{},
          Acknowledge{}, Receive{state}, Receive{closed}},
         {closed, true, false, 0, 0, 4}},
        // The rest of a batch whose answers stopped: skipped or slow, nobody
        // can tell, so a later byte might be one of them: out of step. README:
        // "the rest of the four once their answers stopped for 50 ms" and "an
        // identity reply that stops for 50 ms before its NUL are given up".
        {"a batch whose answers stopped",
         {Status{}, Acknowledge{}, Receive{{0x16, 0x12}}, Pass{50}, Receive{{0x12}}},
         {{0x16, 0x12}, true, true, 0, 0, 1}},
        // Slow firmware: the answers given up on come after all, before the
        // identity reply that follows; they are those answers, not the reply
        // ('_' or not, 0x12 is no reply's first byte while answers are owed).
        {"late answers before an identity reply",
         {Status{}, Acknowledge{}, Receive{{0x16}}, Pass{50}, Identity{}, Acknowledge{},
          Receive{{0x12}}, Pass{30}, Receive{{0x12, 0x12}}, Receive{text("_SN")}},
         {{}, false, true, 0, 0, 3, text("_SN")}},
        {"a batch answered after its limit, then an identity reply",
         {Status{}, Acknowledge{}, Pass{2000}, Identity{}, Acknowledge{}, Receive{state},
          Receive{text("_FW")}},
         {{}, false, true, 0, 0, 4, text("_FW")}},
        // No more than were owed: a fifth answer-shaped byte ends the query
        // (a printer without GS I) as before.
        {"only the answers owed",
         {Status{}, Acknowledge{}, Pass{2000}, Identity{}, Acknowledge{},
          Receive{{0x16, 0x12, 0x12, 0x12, 0x12}}, Status{}, Acknowledge{}, Receive{state}},
         {state, true, true, 1, 0, 4}},
        {"an identity reply", {Identity{}, Acknowledge{}, Receive{text("_SN-1")}}, {{}, false, false, 0, 0, 0, text("_SN-1")}},
        // A printer without GS I goes past it: the next byte answers the status
        // request behind it.
        {"an identity query the printer ignores",
         {Identity{false}, Status{}, Acknowledge{}, Receive{state}}, {state, true, false}},
        // A reply nobody waits for any more is still read to its NUL: its text
        // ('2' and 'R' have an answer's shape) is not taken for answers.
        {"a late identity reply", {Identity{}, StopWaiting{}, Status{}, Acknowledge{}, Receive{text("_2R")}, Receive{state}},
         {state, true, false}},
        // Two of four answered, then the identity query: its reply is not
        // taken for the two answers still open ('V' and '2' have an answer's
        // shape, '_' does not).
        {"an identity reply after a batch half answered",
         {Status{}, Acknowledge{}, Receive{{0x12, 0x12}}, Identity{}, Acknowledge{}, Pass{50}, Receive{text("_V2")}},
         {{}, false, true, 0, 0, 0, text("_V2")}},
        // The same when the reply comes sooner than the batch's gap: the '_'
        // shows the printer went past the two open requests.
        {"an identity header right after a batch half answered",
         {Status{}, Acknowledge{}, Receive{{0x12, 0x12}}, Identity{}, Acknowledge{}, Receive{text("_V2")}},
         {{}, false, true, 0, 0, 0, text("_V2")}},
        // A reply that stops before its NUL is cut off; the rest of its text
        // could come later and look like answers: out of step.
        {"a reply cut off", {Identity{}, Acknowledge{}, Receive{{0x5F, 'A', 'B'}}, Pass{50}},
         {{}, false, true, 0, 0, 0, {0x5F, 'A', 'B'}}},
        // A job that holds DLE EOT 1 (raster data, a barcode, split across
        // two sends): the printer answers it as it reads it, before it reads
        // the rest of the job; that answer is not the job's request's.
        {"DLE EOT inside the job", {Data{{{'a', 0x10}, {0x04, 0x01, 'b'}}}, Status{}, Acknowledge{},
                                    Receive{{0x12}}, Receive{state}},
         {state, true, false, 0, 0, 1}},
        {"DLE EOT inside the job, the printer reads no further",
         {Data{{{0x10, 0x04, 0x02, 'b'}}}, Status{}, Acknowledge{}, Receive{{0x12}}},
         {{}, false, false, 0, 0, 1}},
        // "an identity reply that stops for 50 ms before its NUL" is cut
        // there, also when the bytes after the stall are read before the
        // stall was seen: automatic status after it is no text of the reply.
        {"bytes of a reply 49 ms apart", {Identity{}, Acknowledge{}, Receive{{0x5F, 'A'}}, Later{49}, Receive{{'B', 0x00}}},
         {{}, false, false, 0, 0, 0, text("_AB")}},
        {"automatic status 50 ms after a reply's last byte",
         {Identity{}, Acknowledge{}, Receive{{0x5F, 'A'}}, Later{50}, Receive{{0x10, 0x00, 0x00, 0x00}}},
         {{}, false, true, 0, 1, 0, {0x5F, 'A'}}},
        {"a reply cut off, the rest of its text later",
         {Identity{}, Acknowledge{}, Receive{{0x5F, 'A'}}, Pass{50}, Status{}, Acknowledge{},
          Receive{{'2', 'R', 0x00, 0x12}}},
         {{'2', 'R', 0x00, 0x12}, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AnswerAccount a = run(c.steps);
        EXPECT_EQ(a.answers, c.expected.answers);
        EXPECT_EQ(a.answersConfirm, c.expected.confirms);
        EXPECT_EQ(a.outOfStep, c.expected.outOfStep);
        EXPECT_EQ(a.unplaced, c.expected.unplaced);
        EXPECT_EQ(a.statusBackGroups, c.expected.statusBack);
        EXPECT_EQ(a.lateAnswers, c.expected.late);
        EXPECT_EQ(a.identityReply, c.expected.identity);
    }
}

// A printer that never answers: the account does not grow for weeks. What
// it holds after 10,000 polls it still holds after 20,000.
TEST(AnswerAccount, StaysSmallWhenNothingIsAnswered) {
    AnswerAccount account;
    for (int i = 0; i < 10000; ++i) tessvik::accountStatusRequests(account, 4, i);
    const std::size_t held = account.open.size();
    for (int i = 10000; i < 20000; ++i) tessvik::accountStatusRequests(account, 4, i);
    EXPECT_EQ(account.open.size(), held);
    EXPECT_TRUE(account.outOfStep);
}

}  // namespace
