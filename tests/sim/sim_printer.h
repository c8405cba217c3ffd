// A generated printer: an ESC/POS receipt printer on a serial, USB or
// parallel line or behind a network connection, whose every behaviour is
// drawn from a seed, played to the library through the fake platform's Peer
// hook. It records what it read (with the time, the connection and the host
// call that wrote each byte) and every byte it sent (with what it was: an
// answer to which request, automatic status, an identity reply, a byte of
// its own), so the oracle can say what became of each job and each answer.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "random.h"

namespace sim {

enum class Transport { Serial, Usb, Parallel, Network };
const char* transportName(Transport t);

// What a byte the printer sent was.
enum class Sent { Answer, AutoStatus, Identity, OwnByte };

struct SentByte {
    std::int64_t at = 0;   // when the host could read it
    std::uint8_t value = 0;
    Sent kind = Sent::Answer;
    int call = 0;          // Answer, Identity: the host call that wrote the request
    int request = 0;       // Answer: 1..4 (DLE EOT n); Identity: 'D' or 'A'
    int link = 0;
    int group = 0;                  // Identity: which reply (one per request read)
    std::size_t index = 0;          // its place in the printer's sentLog
    std::int64_t hostReadAt = -1;   // when the host read it (-1: never; purged ones never)
    std::int64_t askedAt = -1;      // Answer, Identity: when the printer read the request
    bool shapedLikeAnswer = false;  // 0xx1xx10
};

// Something that happened to a link: the printer reset or closed it, it was
// unplugged, or bytes on it were lost (thrown away by the host's discard,
// by a reset or an unplug) before the printer read them.
struct LinkEvent {
    std::int64_t at = 0;
    int link = 0;
    enum Kind { Reset, Close, HalfClose, Unplug, Discard, HostReset } kind = Reset;
    std::vector<int> lostCalls;     // the calls whose bytes were lost then
};

struct ReadByte {
    std::int64_t at = 0;
    std::uint8_t value = 0;
    int call = 0;  // the host call that wrote it
    int link = 0;
};

// A moment something happens to the printer, in the fault matrix's words.
enum class Moment { BeforeJob, DuringJob, JobToAnswer, AfterJob, DuringPoll, DuringOpen, Idle };
const char* momentName(Moment m);

// The faults a printer is drawn with, for the fault matrix and the replay
// text (several can be drawn at once).
struct Behaviour {
    // Answers to status requests.
    int answerDelayMaxMs = 0;       // each request's answer 0..this late
    int answerGapMs = 0;            // at least this between two answers
    int otherShapePercent = 0;      // an answer of another shape (00, FF, 92, ...)
    int missingPercent = 0;         // a request left unanswered
    int doubledPercent = 0;         // an answer sent twice
    bool autoStatus = false;        // groups of four at any time
    int ownBytePeriodMs = 0;        // a byte of its own now and then
    std::uint8_t ownByte = 0x12;    // which: answer-shaped (0x12) or of another shape
    // Identity replies.
    int identityDelayMs = 0;
    int identityLength = 0;         // the reply padded to this many bytes before its NUL (0: as it is)
    bool identityUnframed = false;  // no leading '_'
    bool identityCut = false;       // stops before its NUL
    int identityStallMs = 0;        // a pause of this long before the NUL
    std::string serial, firmware;   // the texts it answers
    char identityFaultsOn = 0;      // which reply the faults above touch: 'D', 'A', or 0 both
    // Reading.
    std::int64_t usPerByte = 1000;  // the rate it reads its line at
    std::size_t lineRoom = 4096;    // the driver's queue (device) or the window (network)
    std::size_t sendBuffer = 0;     // network: the host's send buffer
    struct Stop {
        std::int64_t from, to;       // it reads nothing in [from, to) (to: kNever for good)
    };
    std::vector<Stop> stops;
    // Devices: unplugged in [from, to).
    std::vector<Stop> unplugs;
    // Network: connections.
    struct Cut {
        enum Kind { Reset, Close, HalfClose } kind;
        std::int64_t atMs = -1;     // at this time (-1: not by time)
        std::int64_t atByte = -1;   // once it read this many bytes of a connection (-1: not by count)
        bool everyConnection = false;
    };
    std::vector<Cut> cuts;
    int idleCloseMs = 0;            // closes a connection idle for this long (0: never)
    int closeAfterJobMs = 0;        // closes this long after it read a job (0: never)
    bool closesOnHostShut = true;   // ends its side when the host shuts its own
    std::vector<Stop> refuses;      // connects refused in these spans
    std::string describe() const;
};

class SimPrinter : public fake::Peer {
public:
    SimPrinter(Transport transport, Random& random, std::int64_t horizonMs, std::int64_t startMs);

    Transport transport() const { return transport_; }
    const Behaviour& behaviour() const { return b_; }
    Behaviour& behaviour() { return b_; }

    // The host call whose bytes are written now (set by the host around each call).
    int currentCall = 0;

    const std::vector<ReadByte>& readLog() const { return readLog_; }
    const std::vector<SentByte>& sentLog() const { return sentLog_; }
    const std::vector<LinkEvent>& events() const { return events_; }
    // Bytes the printer read of each link, in order (print data and requests).
    std::vector<std::uint8_t> readOn(int link) const;
    // Connections made, links plugged: how many there were.
    int links() const { return link_ + 1; }
    std::int64_t lastTakeAt() const { return lastTakeAt_; }
    // When the line last took a byte of a call (the system had it), -1: never.
    std::int64_t takenAt(int call) const {
        const auto it = takenAt_.find(call);
        return it == takenAt_.end() ? -1 : it->second;
    }
    // When the line of `link` first took a byte of a call (-1: never): the
    // start of that call's attempt on a connection.
    std::int64_t firstTakenOn(int call, int link) const {
        const auto it = firstTakenOn_.find({call, link});
        return it == firstTakenOn_.end() ? -1 : it->second;
    }
    // When the printer's stack last acknowledged a byte of a call (-1: never).
    std::int64_t ackedAt(int call) const {
        const auto it = ackedAt_.find(call);
        return it == ackedAt_.end() ? -1 : it->second;
    }

    // ---- fake::Peer
    std::size_t take(std::int64_t nowMs, int link, const std::uint8_t* data, std::size_t size) override;
    std::int64_t roomAt(std::int64_t nowMs, int link) override;
    fake::Bytes read(std::int64_t nowMs, int link, std::size_t capacity, bool peek) override;
    std::int64_t nextByteAt(std::int64_t nowMs, int link) override;
    void purge(std::int64_t nowMs, int link) override;
    std::size_t queued(std::int64_t nowMs, int link) override;
    void discardQueued(std::int64_t nowMs, int link) override;
    int plugged(std::int64_t nowMs) override;
    int connect(std::int64_t nowMs) override;
    Link linkState(std::int64_t nowMs, int link) override;
    std::int64_t changesAt(std::int64_t nowMs, int link) override;
    std::size_t acknowledged(std::int64_t nowMs, int link) override;
    void hostShut(std::int64_t nowMs, int link) override;
    void hostClosed(std::int64_t nowMs, int link, bool reset) override;

    // Bytes of the line a close or reopen threw away before the printer read them.
    std::size_t discarded() const { return discarded_; }

private:
    struct Pending {
        std::uint8_t value;
        int call;
    };
    // Brings the printer up to `nowMs`: what it reads of its line in the
    // meantime, the answers it sends, its cuts and unplugs.
    void advanceTo(std::int64_t nowMs);
    std::int64_t nextTimedEvent() const;
    void applyTimedEvents(std::int64_t atMs);
    std::int64_t nextReadUs() const;
    std::int64_t readTimeMs(std::size_t k) const;
    bool readingAt(std::int64_t atMs) const;
    std::int64_t readingResumesAt(std::int64_t atMs) const;
    bool linkUsable() const;  // it can send
    bool reads() const;       // it reads its line
    void consume(std::int64_t atMs, const Pending& p);
    void answer(std::int64_t atMs, int call, int request);
    void reply(std::int64_t atMs, int call, char kind);
    void send(std::int64_t atMs, std::uint8_t value, Sent kind, int call, int request, std::int64_t askedAt = -1);
    void cutLink(std::int64_t atMs, Behaviour::Cut::Kind kind);
    void newLink(std::int64_t atMs);
    std::uint8_t statusByte(int request);

    Transport transport_;
    Behaviour b_;
    Random random_;
    std::int64_t startMs_;

    int link_ = -1;                 // the current link
    std::int64_t nowUs_ = 0;        // how far it has read, in microseconds
    std::int64_t clockMs_ = -1;     // the last time it was brought up to (events after it are to come)
    std::deque<Pending> line_;      // taken, not read yet
    std::vector<SentByte> out_;     // sent, not read by the host yet (in time order)
    std::int64_t lastOutAt_ = 0;
    std::vector<std::uint8_t> parse_;
    int parseCall_ = 0;
    bool sawData_ = false;
    std::vector<ReadByte> readLog_;
    std::vector<SentByte> sentLog_;
    std::int64_t lastTakeAt_ = 0;
    std::int64_t lastActivityAt_ = 0;
    std::int64_t nextOwnByteAt_ = fake::Peer::kNever;
    std::vector<std::int64_t> autoStatusAt_;
    std::size_t autoNext_ = 0;
    std::size_t discarded_ = 0;
    int group_ = 0;
    std::vector<LinkEvent> events_;
    std::map<int, std::int64_t> ackedAt_, takenAt_;
    std::map<std::pair<int, int>, std::int64_t> firstTakenOn_;
    void noteEvent(std::int64_t atMs, LinkEvent::Kind kind);
    // Network: the state of the current connection.
    std::size_t linkRead_ = 0, linkTaken_ = 0;
    bool reset_ = false;     // it reset the connection
    bool sendShut_ = false;  // it ended its side (FIN)
    bool readsOn_ = true;    // it still reads
    std::int64_t closeAt_ = fake::Peer::kNever;
    bool hostShut_ = false;
    bool hostGone_ = false;
    std::vector<Behaviour::Cut> linkCuts_;
    // Devices: unplugged since then (-1: plugged in).
    std::int64_t unpluggedSince_ = -1;
};

}  // namespace sim
