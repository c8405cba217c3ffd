// The fake operating system the unit tests link instead of a real backend.
//
// It implements every function of platform/platform.h over state a test sets
// up and inspects:
//   - a virtual clock: sleepMs advances it at once, clockMs reads it; it can
//     start anywhere (near 2^31 or 2^32 ms, say), so a deadline that wraps
//     shows;
//   - scripted devices by name: present or unplugged, answering the status
//     query, GS I D and GS I A from per-request answer lists, or following a
//     strict script of {bytes expected, bytes answered} exchanges;
//   - network printers behind sockets: names resolving to addresses, each
//     address accepting (after a delay), refusing or never answering; a
//     printer that reads what it is sent (and acknowledges it), closes or
//     resets the connection after N bytes, or stops reading after N bytes
//     with a small receive window and then resets, once or on every
//     connection; whether the system counts unacknowledged bytes;
//   - short writes; output a serial driver still has queued, sent at a given
//     rate, up to a given count; closes that release the handle even when
//     they fail (POSIX) or not (Win32);
//   - at the seam, the Nth call of any operation failing, once or for good;
//   - an in-memory registry (subkeys in insertion order, values as raw bytes);
//   - line settings per device, every write-back recorded;
//   - portLock as the real backends order it (platform/fair_lock.h), its
//     owner tracked;
//   - a record of every call as text ("open COM3 exclusive -> h1",
//     "write h1 12", "sleep 50", "read h1 4 -> 4", ...), each entry marked
//     with whether the calling thread held portLock at that moment;
//   - lastError(): every failure above is kept per thread with a Win32 code
//     (missing device 2, a second open of a held device 32, an injected
//     fault or unplugged device 31, or the device's own openError);
//   - handle and key bookkeeping: leaks, double closes, use after close;
//   - a guard against a caller that loops without end: past 100000 calls of
//     one operation (or sleeps) the fake throws, so the test fails instead
//     of hanging.
//
// Log format, one entry per seam call (handles h1, h2, ... and keys k1, k2,
// ... are numbered per test; kNotOpen prints as "invalid", a name "" as ""):
//   open NAME exclusive|shared -> hN | fail | busy
//   resolve HOST PORT -> ADDR,ADDR | fail
//   connect ADDR:PORT -> hN | refused | fail   (a socket's connect started)
//   connected hN -> yes | no
//   wait hN,hM MS -> hN,... | none            (the sockets ready)
//   send hN SIZE [-> ACCEPTED | -> blocked | -> fail]
//   recv|peek hN CAPACITY -> GOT | blocked | closed | fail
//   shutdown hN [-> fail]
//   outq hN -> COUNT | fail
//   close hN [discard] -> ok | fail            (a socket)
//   close hN -> ok | fail
//   queued hN -> COUNT | fail                  (output not sent yet)
//   discard hN [-> fail]                       (queued output thrown away)
//   write hN SIZE [-> ACCEPTED | -> fail]     (no suffix: all accepted)
//   read hN CAPACITY -> GOT | fail
//   purge hN [-> fail]
//   timeouts hN a/b/c/d/e [-> fail]
//   getstate hN [-> fail]        setstate hN [-> fail]
//   sleep MS
//   regopen PARENT NAME -> kN | fail      (PARENT is HKLM or kN)
//   regcount kN -> COUNT | fail
//   regenum kN INDEX -> NAME | fail
//   regquery kN VALUE -> SIZE | fail
//   regclose kN
// clockMs and the lock calls are not logged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fair_lock.h"
#include "platform/platform.h"
#include "platform/std_lock_primitives.h"

namespace fake {

using tessvik::platform::Handle;
using tessvik::platform::LineSettings;
using tessvik::platform::OpenMode;
using tessvik::platform::RegKey;

using Bytes = std::vector<std::uint8_t>;

// Bytes from small ints: bytes({0x12, 0x00, 0x34}).
Bytes bytes(std::initializer_list<int> values);
// The characters of `text` as bytes, without a terminating zero.
Bytes text(std::string_view text);
// Concatenation.
Bytes operator+(Bytes a, const Bytes& b);

// How a device answers one kind of request: the answers in order; when only
// the last is left and `repeatLast` is set it is given every time, otherwise
// the device falls silent once the list is used up.
struct Answers {
    std::deque<Bytes> queue;
    bool repeatLast = true;

    static Answers always(Bytes answer) { return {{std::move(answer)}, true}; }
    static Answers sequence(std::initializer_list<Bytes> answers) { return {answers, false}; }
    static Answers silence() { return {{}, false}; }

    std::optional<Bytes> next();
};

// One step of a strict device script: the bytes the device must receive next
// and what it then answers.
struct Exchange {
    Bytes expect;
    Bytes answer;
};

// A write call accepting every byte (see Device::writeCaps).
inline constexpr std::size_t kAll = static_cast<std::size_t>(-1);

// The errors the fake reports through lastError(), with Win32 codes.
inline constexpr tessvik::platform::SystemError kFileNotFound{2, tessvik::platform::ErrorKind::NotFound};
inline constexpr tessvik::platform::SystemError kAccessDenied{5, tessvik::platform::ErrorKind::AccessDenied};
inline constexpr tessvik::platform::SystemError kSharingViolation{32, tessvik::platform::ErrorKind::InUse};
inline constexpr tessvik::platform::SystemError kGeneralFailure{31, tessvik::platform::ErrorKind::Other};

// A printer a model object plays (the simulation's generated printers).
// With Device::peer set, the fake hands the model every byte the host's
// line or connection carries, with the time, and asks it what the line
// takes, what the host can read when, whether the device is plugged in and
// what state a connection is in. The responder, the script, `pending`,
// `scheduled` and the network marks are then unused. Reads and writes on
// such a device take the time their timeouts allow (Win32 rules: a read of
// N bytes ends at multiplier x N + constant, or once bytes stopped for the
// interval; a write at multiplier x N + constant with what the line took),
// so a call's length comes from the model. A call that could never end (no
// timeouts and nothing coming) throws, so the caller sees a hang as a
// failure. Every call runs under the fake's own lock.
class Peer {
public:
    static constexpr std::int64_t kNever = INT64_MAX;
    enum class Link { Up, Closed, Reset };

    virtual ~Peer() = default;
    // Bytes of `size` the line or connection `link` takes at `nowMs` (fewer:
    // a full line, CTS low, a shut window).
    virtual std::size_t take(std::int64_t nowMs, int link, const std::uint8_t* data, std::size_t size) = 0;
    // When it may take more again (kNever: not before the host does something).
    virtual std::int64_t roomAt(std::int64_t nowMs, int link) = 0;
    // Up to `capacity` bytes the host can read at `nowMs`, removed unless `peek`.
    virtual Bytes read(std::int64_t nowMs, int link, std::size_t capacity, bool peek) = 0;
    // When the next byte can be read (kNever: none is coming).
    virtual std::int64_t nextByteAt(std::int64_t nowMs, int link) = 0;
    // Input not read yet is thrown away (a purge).
    virtual void purge(std::int64_t nowMs, int link) = 0;
    // A device: bytes written and not sent on by the driver yet; thrown away.
    virtual std::size_t queued(std::int64_t nowMs, int link) = 0;
    virtual void discardQueued(std::int64_t nowMs, int link) = 0;
    // A device: the link a new open gets (one per time it was plugged in),
    // or -1 while it is unplugged. A handle of an earlier link fails.
    virtual int plugged(std::int64_t nowMs) = 0;
    // A connection: a new one at `nowMs` (its link number), or -1: refused.
    virtual int connect(std::int64_t nowMs) = 0;
    virtual Link linkState(std::int64_t nowMs, int link) = 0;
    // When linkState or room may change by itself (kNever: not).
    virtual std::int64_t changesAt(std::int64_t nowMs, int link) = 0;
    // Bytes of the connection the printer's stack has acknowledged.
    virtual std::size_t acknowledged(std::int64_t nowMs, int link) = 0;
    // The host shut its sending side, or closed (reset: with SO_LINGER 0).
    virtual void hostShut(std::int64_t nowMs, int link) = 0;
    virtual void hostClosed(std::int64_t nowMs, int link, bool reset) = 0;
};

struct Device {
    std::string name;
    // False: opening fails, and every operation on a handle already open to
    // it fails except close (an unplugged printer).
    bool present = true;
    // Milliseconds the virtual clock moves on each open of this device
    // (whether or not it succeeds).
    std::int64_t openDelayMs = 0;
    // When set, every open fails with this error (a port another program
    // holds, say) while the device stays present.
    std::optional<tessvik::platform::SystemError> openError;
    // Runs on the opening thread at the start of each open of this device,
    // outside the fake's own lock, so a test can act from other threads at
    // that exact moment (they may call the seam meanwhile).
    std::function<void()> beforeOpen;

    // A network printer (reached at the address "HOST" of a device named
    // "HOST:PORT" unless routes say otherwise). Byte counts are per
    // connection, from its start; each mark applies to one connection and is
    // then used up, unless `everyConnection` is set.
    // Once a connection has carried this many bytes the printer resets it
    // there: it has read them, and the bytes after them are lost.
    std::optional<std::size_t> dropAfterBytes;
    // Once the printer has read this many bytes on a connection it reads no
    // more; its network stack still acknowledges `windowBytes` more; after
    // `resetAfterStopMs` (if set) it resets the connection.
    std::optional<std::size_t> stopReadingAfterBytes;
    std::size_t windowBytes = 1152;
    std::optional<std::int64_t> resetAfterStopMs;
    bool everyConnection = false;
    int connections = 0;  // sockets that connected to it

    // A model that plays this printer (see Peer); none: the fake's own rules.
    std::shared_ptr<Peer> peer;

    // Responder mode (when no script is set): the device recognises the
    // three requests in the byte stream it receives, even when split across
    // writes; everything else is print data and goes to `printed`.
    Answers status = Answers::always(bytes({0x16, 0x12, 0x12, 0x12}));
    Answers serialNumber = Answers::silence();
    Answers firmware = Answers::silence();

    // Script mode: every byte received must follow `script` in order.
    // Mismatches are recorded in `scriptError`; the test checks the script
    // was used up.
    void setScript(std::vector<Exchange> exchanges);
    std::deque<Exchange> script;
    bool scripted = false;
    std::string scriptError;

    // Write calls accept at most the next value each (kAll: everything),
    // reporting success with the count accepted; used up in order, then all
    // writes are whole again.
    std::deque<std::size_t> writeCaps;
    // Milliseconds the virtual clock moves on each write call (a serial port
    // ends a short write at its timeout); used up in order, then none.
    std::deque<std::int64_t> writeTakesMs;
    // Once writeCaps and writeTakesMs are used up, when set: how a write
    // call of `size` bytes that starts at now() ends (the bytes it accepts,
    // at most `size`, and the milliseconds it lasts), for a printer whose
    // pace depends on the clock.
    struct WriteEnd {
        std::size_t accepted;
        std::int64_t lastsMs;
    };
    std::function<WriteEnd(std::size_t size, std::int64_t nowMs)> writeRule;

    // Output the driver has queued and not sent yet (outputQueued): set by
    // queueOutput; none by default.
    std::size_t queuedBytes = 0;
    std::size_t sendsPerSecond = 0;      // the rate the line sends them at (0: stopped)
    std::size_t sendsAtMost = kAll;      // the printer takes no more than these, then stops
    std::int64_t queuedSince = 0;        // now() when they were queued
    std::size_t discardedBytes = 0;      // thrown away by discardOutput

    // Line settings as the driver holds them, and every record written.
    LineSettings settings;
    std::vector<LineSettings> settingsWritten;
    // When set, a record it refuses makes setLineSettings fail (nothing stored).
    std::function<bool(const LineSettings&)> acceptsSettings;

    // Observations.
    Bytes received;                     // every byte accepted, in order
    std::vector<std::string> requests;  // responder mode: "status", "serial", "firmware"
    Bytes printedBytes;                 // responder mode: bytes that were no request
    Bytes pending;                      // answer bytes not read yet

    // A network printer's bytes in time: its answers come `answerDelayMs`
    // after the request (0: at once); bytes it sends on its own arrive at
    // the times given. Each arrives in pending at its time.
    std::int64_t answerDelayMs = 0;
    // Slow firmware: each answer (each status byte, each identity reply)
    // comes at least this long after the one before it (0: no such pause).
    // Devices and connections alike.
    std::int64_t answerGapMs = 0;
    std::int64_t lastAnswerAtMs = -1;                       // internal
    void sendsAt(std::int64_t atMs, Bytes bytes);
    std::deque<std::pair<std::int64_t, Bytes>> scheduled;  // in time order
    std::int64_t takenAtMs = 0;                             // internal: the clock during take()
    int opens = 0;                      // successful opens
    int closes = 0;                     // successful closes

    // Print data received so far (includes a request prefix still waiting
    // for its end).
    Bytes printed() const;
    int requestCount(std::string_view kind) const;

    // Internal: feed accepted bytes to the responder or the script.
    void take(const std::uint8_t* data, std::size_t size);

private:
    Bytes unparsed_;
};

// The operations whose Nth call can be made to fail.
enum class Op {
    Open,
    Close,
    OutputQueued,
    DiscardOutput,
    Write,
    Read,
    Purge,
    Timeouts,
    Resolve,
    Connect,
    Connected,
    Wait,
    Send,
    Receive,
    Shutdown,
    Unacknowledged,
    CloseSocket,
    GetSettings,
    SetSettings,
    OpenKey,
    SubkeyCount,
    EnumSubkey,
    QueryValue,
};
inline constexpr Op kAllOps[] = {Op::Open,        Op::Close,          Op::OutputQueued, Op::DiscardOutput,
                                 Op::Write,       Op::Read,           Op::Purge,        Op::Timeouts,
                                 Op::Resolve,     Op::Connect,        Op::Connected,    Op::Wait,
                                 Op::Send,        Op::Receive,        Op::Shutdown,     Op::Unacknowledged,
                                 Op::CloseSocket, Op::GetSettings,    Op::SetSettings,  Op::OpenKey,
                                 Op::SubkeyCount, Op::EnumSubkey,     Op::QueryValue};
const char* opName(Op op);

struct RegNode {
    std::string name;
    std::vector<std::unique_ptr<RegNode>> children;  // enumeration order
    std::map<std::string, Bytes> values;

    RegNode* child(std::string_view name) const;  // case-insensitive, as Windows
};

// What an address does with a connect: the printer (device name) it leads
// to, how long the connect takes, or that it refuses, or never answers.
struct Route {
    enum class Kind { Accept, Refuse, NoAnswer };
    Kind kind = Kind::Accept;
    std::string device;
    std::int64_t connectMs = 0;
};

struct LogEntry {
    std::string text;
    bool locked;  // the calling thread held portLock
};

class FakePlatform {
public:
    // Forgets everything: devices, registry, faults, log, handles, keys, the
    // clock (back to 0). The lock must not be held.
    void reset();

    // ---- devices
    // The device of that name, created (present, default answers) on first use.
    Device& device(const std::string& name);
    bool hasDevice(const std::string& name) const;
    // "NAME: error" for every scripted device that received bytes off its script.
    std::vector<std::string> scriptErrors() const;

    // A network printer resets every connection it has: operations on them
    // fail (close still works) until the library connects again.
    void dropConnections(const std::string& name);

    // ---- network: `host` resolves to these addresses (the resolver's
    // order); without an entry a host resolves to itself when a device
    // "HOST:PORT" or a route "HOST:PORT" exists, else it does not resolve.
    void resolves(const std::string& host, std::vector<std::string> addresses);
    // What "ADDR:PORT" does; without a route, an address leads to the device
    // of that name if there is one, else refuses.
    Route& route(const std::string& addressAndPort);
    // False: unacknowledgedBytes fails, as on Windows (the library then asks
    // for a status answer after each job).
    void countsUnacknowledged(bool counts) { countsUnacknowledged_ = counts; }
    // Socket handles still open.
    int socketsOpen() const;

    // ---- clock
    // Milliseconds since the reset: what sleeps and waits have advanced.
    std::int64_t now() const { return now_; }
    void setNow(std::int64_t ms) { now_ = ms; }
    // clockMs() is this plus now(); kept across resets. 0 unless set here or
    // by the environment variable TESSVIK_FAKE_CLOCK_START (so the whole
    // suite can run with the clock near 2^31 or 2^32 ms).
    void setClockStart(std::int64_t ms) { clockStart_ = ms; }
    std::int64_t clockStart() const { return clockStart_; }

    // ---- output queued in a serial driver: `bytes` wait to be sent from
    // now on, `perSecond` of them a second (0: none), `atMost` of them in all.
    void queueOutput(const std::string& device, std::size_t bytes, std::size_t perSecond,
                     std::size_t atMost = kAll);
    // True: a close that fails releases the handle all the same, as close()
    // does on POSIX. False (after a reset): the handle stays open, as Win32.
    void setCloseReleasesOnFailure(bool releases) { closeReleases_ = releases; }

    // ---- faults: the Nth call of `op` from now (1 = the next one) fails;
    // with forGood every later call fails too.
    void failCall(Op op, int n, bool forGood = false);
    // Calls of `op` since the reset.
    int calls(Op op) const;

    // ---- log
    std::vector<std::string> log() const;
    // Entries made while the calling thread held portLock end in " [L]".
    std::vector<std::string> logWithLock() const;
    // Only the entries starting with one of `prefixes` ("open", "close", ...).
    std::vector<std::string> logOf(std::initializer_list<std::string_view> prefixes) const;
    std::vector<LogEntry> entries() const;
    void clearLog();

    // ---- handles
    bool isOpenHandle(Handle handle) const;
    std::string deviceOf(Handle handle) const;
    OpenMode modeOf(Handle handle) const;
    // Handles still open that are not in `held` and whose close was never
    // tried: leaked by the caller.
    std::vector<Handle> leakedHandles(const std::set<Handle>& held) const;
    // Wrong uses of the seam: a double close, an operation on a closed or
    // unknown handle, closing kNotOpen, a key closed twice or unknown.
    std::vector<std::string> misuse() const;

    // ---- registry (paths below HKEY_LOCAL_MACHINE, levels split by '\')
    RegNode& key(std::string_view path);  // made when missing
    void removeKey(std::string_view path);
    void setValue(std::string_view path, const std::string& name, Bytes value);
    // A REG_SZ-like value: the text and its terminating zero.
    void setText(std::string_view path, const std::string& name, std::string_view value);
    // Keys opened and not closed yet (as their names).
    std::vector<std::string> keysOpen() const;

    // ---- lock
    bool lockHeldByThisThread() const;
    int lockDepth() const { return lockDepth_.load(); }
    // Threads waiting for portLock, not counting its holder.
    std::uint64_t portLockWaiters() { return portLock_.waiting(); }

    // ---- the seam (called by the platform.h functions)
    Handle openDevice(const char* name, OpenMode mode);
    bool resolveHost(const char* host, std::uint16_t port, std::vector<tessvik::platform::SocketAddress>* addresses);
    Handle startConnect(const tessvik::platform::SocketAddress& address);
    bool connectSucceeded(Handle socket);
    int waitSockets(tessvik::platform::SocketWait* waits, std::size_t count, std::uint32_t timeoutMs);
    tessvik::platform::SocketResult sendSome(Handle socket, const std::uint8_t* data, std::size_t size,
                                             std::size_t* count);
    tessvik::platform::SocketResult receiveSome(Handle socket, std::uint8_t* buffer, std::size_t capacity,
                                                std::size_t* count, bool peek);
    bool shutdownSend(Handle socket);
    bool unacknowledgedBytes(Handle socket, std::size_t* count);
    bool closeSocket(Handle socket, bool discard);
    bool closeDevice(Handle handle);
    // abandonDevice, abandonSocket: recorded as "abandon <what> hN", nothing else.
    void abandon(Handle handle, const char* what);
    bool closeReleasesOnFailure() const { return closeReleases_; }
    bool outputQueued(Handle handle, std::size_t* count);
    bool discardOutput(Handle handle);
    bool writeDevice(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written);
    bool readDevice(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got);
    bool purgeInput(Handle handle);
    bool applyTimeouts(Handle handle, const tessvik::platform::Timeouts& timeouts);
    bool getLineSettings(Handle handle, LineSettings* settings);
    bool setLineSettings(Handle handle, const LineSettings& settings);
    void sleepMs(std::uint32_t ms);
    std::int64_t clockMs() const { return clockStart_ + now_; }
    void lockPortLock();
    void unlockPortLock();
    bool openKey(RegKey parent, const char* subKey, RegKey* key);
    bool subkeyCount(RegKey key, std::uint32_t* count);
    bool enumSubkey(RegKey key, std::uint32_t index, char* name, std::size_t capacity);
    bool queryValue(RegKey key, const char* valueName, std::uint8_t* buffer, std::size_t capacity, std::size_t* size);
    void closeKey(RegKey key);

private:
    struct HandleInfo {
        std::string device;
        OpenMode mode = OpenMode::Exclusive;
        bool open = true;
        bool closeTried = false;
        bool network = false;
        bool dropped = false;     // the printer reset this connection
        // A socket:
        std::string address;          // "ADDR:PORT"
        std::int64_t readyAt = 0;     // its connect completes then (connecting)
        bool connecting = false;      // connect under way
        bool neverAnswers = false;    // the address never answers the connect
        std::size_t sent = 0;         // bytes the socket took
        std::size_t read = 0;         // bytes the printer read
        std::optional<std::size_t> dropAt, stopAt;  // this connection's marks
        std::optional<std::int64_t> resetAt;        // the printer resets it then
        bool shut = false;            // our sending side is shut
        int link = -1;                // a peer's link number (Peer)
        // A device's (or a peer device's) timeouts as last applied: reads wait
        // by them for bytes the printer sends later.
        std::optional<tessvik::platform::Timeouts> timeouts;
    };
    struct KeyInfo {
        RegNode* node;
        std::string name;
        bool open = true;
    };
    struct Fault {
        int at;  // call number (since reset) that fails first
        bool forGood;
    };

    // Counts the call and says whether it is to fail.
    bool faulty(Op op);
    void record(std::string text);
    std::string handleName(Handle handle) const;
    std::string keyName(RegKey key) const;
    // The device behind an open handle, or null (recording a misuse when the
    // handle was closed or never given out).
    Device* live(Handle handle, const char* what);
    // A live handle whose printer can be reached: present, and for a
    // connection not dropped.
    bool reachable(Handle handle, const Device* d) const;
    Handle openHandle(const std::string& head, Device* d, OpenMode mode, bool network);
    KeyInfo* liveKey(RegKey key, const char* what);
    // A live socket handle, or null (recording a misuse).
    HandleInfo* liveSocket(Handle handle, const char* what);
    // Brings a connection up to the clock: a reset that is due.
    void advance(HandleInfo& info);
    // Moves the device's scheduled bytes whose time has come to pending.
    void arrive(Device& d) const;
    std::size_t acknowledged(const HandleInfo& info, const Device& d) const;
    // The same operations on a device or connection a Peer plays
    // (fake_peer.cpp). Called with state_ held.
    bool peerWrite(HandleInfo& info, Peer& peer, const std::uint8_t* data, std::size_t size, std::size_t* written);
    bool peerRead(HandleInfo& info, Peer& peer, std::uint8_t* buffer, std::size_t capacity, std::size_t* got);
    bool peerLinkUp(const HandleInfo& info, Peer& peer);
    int peerWaitLook(tessvik::platform::SocketWait& w, HandleInfo& info, Peer& peer);
    std::int64_t peerNextEvent(const HandleInfo& info, Peer& peer, bool forRead, bool forWrite);
    tessvik::platform::SocketResult peerSend(HandleInfo& info, Peer& peer, const std::uint8_t* data,
                                             std::size_t size, std::size_t* count);
    tessvik::platform::SocketResult peerReceive(HandleInfo& info, Peer& peer, std::uint8_t* buffer,
                                                std::size_t capacity, std::size_t* count, bool peek);
    Peer* peerOf(const HandleInfo& info) const;
    // What a device's line has sent of its queued output by now.
    std::size_t outputSent(const Device& d) const;

    mutable std::mutex state_;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    std::atomic<std::int64_t> now_{0};
    std::atomic<std::int64_t> clockStart_{clockStartFromEnvironment()};
    std::atomic<bool> closeReleases_{false};
    static std::int64_t clockStartFromEnvironment();
    std::map<Op, int> calls_;
    int sleeps_ = 0;
    std::map<Op, std::vector<Fault>> faults_;
    std::vector<LogEntry> log_;
    std::map<Handle, HandleInfo> handles_;
    Handle nextHandle_ = 1;
    std::vector<std::string> misuse_;
    RegNode root_;
    std::map<RegKey, KeyInfo> keys_;
    RegKey nextKey_ = 1;
    std::map<std::string, std::vector<std::string>> names_;
    std::map<std::string, Route> routes_;
    bool countsUnacknowledged_ = true;

    tessvik::platform::FairReentrantLock<tessvik::platform::StdLockPrimitives> portLock_;
    std::atomic<std::thread::id> lockOwner_{};
    std::atomic<int> lockDepth_{0};  // changed only by the owner
};

// The one fake the seam functions use.
FakePlatform& platform();

}  // namespace fake
