// The fake platform: its control surface for tests, its bookkeeping, and the
// device side of the seam (opens, reads, writes, output queues, the lock).
// Network printers: fake_network.cpp; the registry: fake_registry.cpp; the
// seam's free functions: fake_seam.cpp; devices a model plays: fake_peer.cpp.
#include "fake_internal.h"

#include "platform/stream_timeouts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fake {

using namespace internal;

// Holds what tests set up and the code under test then acts on: devices, handles, registry keys,
// faults, a log and a clock that moves only when a call lets time pass. A device call counts
// itself in faulty(), checks its handle with live(), acts on the Device or its Peer and records
// the outcome. Device::take turns written bytes into print data or into answers, which readDevice
// later hands out. Public methods lock state_ themselves, so they must not call each other with it
// held, while helpers such as faulty, record, live and openHandle need it held. The port lock is
// separate, and each log entry notes whether the calling thread had it.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With answers A and B and repeatLast, the calls give A, B, B and so on; without it they give A, B
// and then nothing. No answer means a silent printer: take() still counts the request.
std::optional<Bytes> Answers::next() {
    if (queue.empty()) return std::nullopt;
    if (queue.size() == 1 && repeatLast) return queue.front();
    Bytes answer = std::move(queue.front());
    queue.pop_front();
    return answer;
}

// `scripted` stays set once the steps run out, so bytes that come after the last step are an error
// and not print data.
void Device::setScript(std::vector<Exchange> exchanges) {
    script.assign(exchanges.begin(), exchanges.end());
    scripted = true;
}

// Adds the bytes still held back as the possible start of a request, so a job that ends in a lone
// 1D shows that byte too.
Bytes Device::printed() const { return printedBytes + unparsed_; }

// Goes in behind entries of the same time, which keeps replies in the order they were made.
// arrive() depends on the list being sorted.
void Device::sendsAt(std::int64_t atMs, Bytes bytes) {
    auto it = scheduled.begin();
    while (it != scheduled.end() && it->first <= atMs) ++it;
    scheduled.insert(it, {atMs, std::move(bytes)});
}

// A scripted device counts nothing here, as take() returns before it looks for requests.
int Device::requestCount(std::string_view kind) const {
    return static_cast<int>(std::count(requests.begin(), requests.end(), kind));
}

// Bytes that could still become a request or a script step stay in unparsed_ between calls, so it
// makes no difference how the caller splits its writes. A scripted device checks them against its
// steps; otherwise known requests are answered and the rest counts as printed.
void Device::take(const std::uint8_t* data, std::size_t size) {
    received.insert(received.end(), data, data + size);
    unparsed_.insert(unparsed_.end(), data, data + size);

    if (scripted) {
        while (!unparsed_.empty() && !script.empty()) {
            const Exchange& step = script.front();
            // Compares as much as has come, so a wrong byte is reported at once, while a correct
            // beginning waits below for the rest.
            const std::size_t n = std::min(unparsed_.size(), step.expect.size());
            if (!std::equal(unparsed_.begin(), unparsed_.begin() + static_cast<std::ptrdiff_t>(n),
                            step.expect.begin())) {
                // Only the first error is kept, since later ones tend to follow from it. The step
                // stays at the front of the script and the bytes received so far are dropped.
                if (scriptError.empty())
                    scriptError = "expected [" + hex(step.expect) + "], received [" + hex(unparsed_) + "]";
                unparsed_.clear();
                return;
            }
            if (unparsed_.size() < step.expect.size()) return;
            // Scripted answers can be read at once; the delay and gap settings apply only to the
            // recognised requests below.
            pending.insert(pending.end(), step.answer.begin(), step.answer.end());
            unparsed_.erase(unparsed_.begin(), unparsed_.begin() + static_cast<std::ptrdiff_t>(step.expect.size()));
            script.pop_front();
        }
        if (!unparsed_.empty()) {
            if (scriptError.empty()) scriptError = "script used up, received [" + hex(unparsed_) + "]";
            unparsed_.clear();
        }
        return;
    }

    struct Known {
        const Bytes& request;
        const char* kind;
        Answers& answers;
    };
    Known known[] = {{kStatusRequest, "status", status},
                     {kSerialRequest, "serial", serialNumber},
                     {kFirmwareRequest, "firmware", firmware}};
    // Each round removes a whole request, prints one byte, or stops to wait for more. For 1D 49 30
    // the first two bytes might begin a request and are held; the third rules that out, and all
    // three are printed one after the other.
    while (!unparsed_.empty()) {
        bool matched = false, waiting = false;
        for (Known& k : known) {
            if (startsWith(unparsed_, k.request)) {
                unparsed_.erase(unparsed_.begin(), unparsed_.begin() + static_cast<std::ptrdiff_t>(k.request.size()));
                requests.push_back(k.kind);
                if (std::optional<Bytes> answer = k.answers.next()) {
                    if (answerGapMs > 0) {
                        // One status byte at a time; an identity reply whole.
                        const bool status = &k.answers == &this->status;
                        const std::size_t pieces = status ? answer->size() : 1;
                        for (std::size_t i = 0; i < pieces; ++i) {
                            // Never earlier than the delay allows, nor closer than the gap to the
                            // answer before. For a request taken at 1000 with a delay of 50 and a
                            // gap of 10, the first four bytes come at 1050, 1060, 1070 and 1080.
                            // An answer to a second request in the same write follows at 1090.
                            const std::int64_t at =
                                std::max(takenAtMs + answerDelayMs, lastAnswerAtMs < 0 ? takenAtMs : lastAnswerAtMs + answerGapMs);
                            lastAnswerAtMs = at;
                            sendsAt(at, status ? Bytes{(*answer)[i]} : *answer);
                        }
                    } else if (answerDelayMs > 0) {
                        sendsAt(takenAtMs + answerDelayMs, *answer);
                    } else {
                        pending.insert(pending.end(), answer->begin(), answer->end());
                    }
                }
                matched = true;
                break;
            }
            if (beginsRequest(unparsed_, k.request)) waiting = true;
        }
        if (matched) continue;
        // The bytes stay in unparsed_ for the next call to complete; printing them now would break
        // up a request sent in two writes.
        if (waiting) break;
        printedBytes.push_back(unparsed_.front());
        unparsed_.erase(unparsed_.begin());
    }
}

const char* opName(Op op) {
    switch (op) {
    case Op::Open: return "Open";
    case Op::Close: return "Close";
    case Op::OutputQueued: return "OutputQueued";
    case Op::DiscardOutput: return "DiscardOutput";
    case Op::Write: return "Write";
    case Op::Read: return "Read";
    case Op::Purge: return "Purge";
    case Op::Timeouts: return "Timeouts";
    case Op::Resolve: return "Resolve";
    case Op::Connect: return "Connect";
    case Op::Connected: return "Connected";
    case Op::Wait: return "Wait";
    case Op::Send: return "Send";
    case Op::Receive: return "Receive";
    case Op::Shutdown: return "Shutdown";
    case Op::Unacknowledged: return "Unacknowledged";
    case Op::CloseSocket: return "CloseSocket";
    case Op::GetSettings: return "GetSettings";
    case Op::SetSettings: return "SetSettings";
    case Op::OpenKey: return "OpenKey";
    case Op::SubkeyCount: return "SubkeyCount";
    case Op::EnumSubkey: return "EnumSubkey";
    case Op::QueryValue: return "QueryValue";
    }
    return "?";
}

// Ignores case, as registry key names do, so a key keeps the spelling it was first created with.
RegNode* RegNode::child(std::string_view wanted) const {
    for (const auto& c : children)
        if (sameText(c->name, wanted)) return c.get();
    return nullptr;
}

// ---------------------------------------------------------------- control

void FakePlatform::reset() {
    // Ends the life of every Device, Route and registry key below the root, so references from
    // device(), route() and key() must not be used afterwards. Handle numbers start at 1 again, so
    // a handle kept from before could name a new one. The port lock is left as it is.
    std::lock_guard<std::mutex> guard(state_);
    devices_.clear();
    now_ = 0;
    calls_.clear();
    sleeps_ = 0;
    faults_.clear();
    log_.clear();
    handles_.clear();
    nextHandle_ = 1;
    misuse_.clear();
    root_.children.clear();
    root_.values.clear();
    keys_.clear();
    nextKey_ = 1;
    names_.clear();
    routes_.clear();
    countsUnacknowledged_ = true;
    closeReleases_ = false;
}

// Base 0 reads decimal, 0x for hexadecimal and a leading 0 for octal. Text that does not begin
// with a number gives 0, the same as an unset variable.
std::int64_t FakePlatform::clockStartFromEnvironment() {
    const char* start = std::getenv("TESSVIK_FAKE_CLOCK_START");
    return start ? std::strtoll(start, nullptr, 0) : 0;
}

void FakePlatform::queueOutput(const std::string& device, std::size_t bytes, std::size_t perSecond,
                               std::size_t atMost) {
    // Fetched before the guard, because device() locks state_ itself and a std::mutex cannot be
    // locked twice by one thread.
    Device& d = this->device(device);
    std::lock_guard<std::mutex> guard(state_);
    d.queuedBytes = bytes;
    d.sendsPerSecond = perSecond;
    d.sendsAtMost = atMost;
    d.queuedSince = now_;
}

// Nothing counts the queue down; the bytes gone are worked out from the time passed whenever
// someone asks. At 960 a second, 250 ms give 240. The limit by sendsAtMost makes a printer that
// gets stuck, and the one by queuedBytes keeps the callers' subtractions from wrapping.
std::size_t FakePlatform::outputSent(const Device& d) const {
    const auto sent = static_cast<std::size_t>(now_ - d.queuedSince) * d.sendsPerSecond / 1000;
    return std::min({sent, d.sendsAtMost, d.queuedBytes});
}

// Creates the device on first use. The reference stays valid while other devices are added,
// because the map holds pointers, but the caller uses it without state_ held.
Device& FakePlatform::device(const std::string& name) {
    std::lock_guard<std::mutex> guard(state_);
    auto& slot = devices_[name];
    if (!slot) {
        slot = std::make_unique<Device>();
        slot->name = name;
    }
    return *slot;
}

// The handles stay open and still have to be closed; their sends and receives fail from now on.
void FakePlatform::dropConnections(const std::string& name) {
    std::lock_guard<std::mutex> guard(state_);
    for (auto& [h, info] : handles_)
        if (info.open && info.network && info.device == name) info.dropped = true;
}

bool FakePlatform::hasDevice(const std::string& name) const {
    std::lock_guard<std::mutex> guard(state_);
    return devices_.count(name) != 0;
}

std::vector<std::string> FakePlatform::scriptErrors() const {
    std::lock_guard<std::mutex> guard(state_);
    std::vector<std::string> errors;
    for (const auto& [name, d] : devices_)
        if (!d->scriptError.empty()) errors.push_back(name + ": " + d->scriptError);
    return errors;
}

// `n` counts from the calls made so far: after three writes, n = 1 fails the fourth. With forGood
// all later ones fail too. Faults add up until reset().
void FakePlatform::failCall(Op op, int n, bool forGood) {
    std::lock_guard<std::mutex> guard(state_);
    faults_[op].push_back({calls_[op] + n, forGood});
}

// Includes calls that failed, since faulty() counts before it decides.
int FakePlatform::calls(Op op) const {
    std::lock_guard<std::mutex> guard(state_);
    const auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> FakePlatform::log() const {
    std::lock_guard<std::mutex> guard(state_);
    std::vector<std::string> out;
    for (const LogEntry& e : log_) out.push_back(e.text);
    return out;
}

std::vector<std::string> FakePlatform::logWithLock() const {
    std::lock_guard<std::mutex> guard(state_);
    std::vector<std::string> out;
    for (const LogEntry& e : log_) out.push_back(e.locked ? e.text + " [L]" : e.text);
    return out;
}

std::vector<std::string> FakePlatform::logOf(std::initializer_list<std::string_view> prefixes) const {
    std::lock_guard<std::mutex> guard(state_);
    std::vector<std::string> out;
    for (const LogEntry& e : log_) {
        for (std::string_view p : prefixes) {
            // The prefix has to end at a space or at the end of the entry, so "connect" does not
            // pick up "connected h1 -> yes".
            if (e.text.compare(0, p.size(), p) == 0 && (e.text.size() == p.size() || e.text[p.size()] == ' ')) {
                out.push_back(e.text);
                // Without this an entry that matches two of the prefixes would be listed twice.
                break;
            }
        }
    }
    return out;
}

std::vector<LogEntry> FakePlatform::entries() const {
    std::lock_guard<std::mutex> guard(state_);
    return log_;
}

void FakePlatform::clearLog() {
    std::lock_guard<std::mutex> guard(state_);
    log_.clear();
}

bool FakePlatform::isOpenHandle(Handle handle) const {
    std::lock_guard<std::mutex> guard(state_);
    const auto it = handles_.find(handle);
    return it != handles_.end() && it->second.open;
}

std::string FakePlatform::deviceOf(Handle handle) const {
    std::lock_guard<std::mutex> guard(state_);
    const auto it = handles_.find(handle);
    return it == handles_.end() ? std::string() : it->second.device;
}

// An unknown handle gives Exclusive as well, so ask isOpenHandle first where the difference
// matters.
OpenMode FakePlatform::modeOf(Handle handle) const {
    std::lock_guard<std::mutex> guard(state_);
    const auto it = handles_.find(handle);
    return it == handles_.end() ? OpenMode::Exclusive : it->second.mode;
}

// A handle whose close was tried and failed is left out, because the caller did its part. `held`
// names those the test expects to be open still.
std::vector<Handle> FakePlatform::leakedHandles(const std::set<Handle>& held) const {
    std::lock_guard<std::mutex> guard(state_);
    std::vector<Handle> leaked;
    for (const auto& [handle, info] : handles_)
        if (info.open && !info.closeTried && held.count(handle) == 0) leaked.push_back(handle);
    return leaked;
}

std::vector<std::string> FakePlatform::misuse() const {
    std::lock_guard<std::mutex> guard(state_);
    return misuse_;
}

// Creates each missing level on the way, and an empty path gives the root. Children are held by
// pointer, so a returned reference survives later additions beside it.
RegNode& FakePlatform::key(std::string_view path) {
    std::lock_guard<std::mutex> guard(state_);
    RegNode* node = &root_;
    for (std::string_view level : splitPath(path)) {
        RegNode* next = node->child(level);
        if (!next) {
            node->children.push_back(std::make_unique<RegNode>());
            next = node->children.back().get();
            next->name = std::string(level);
        }
        node = next;
    }
    return *node;
}

void FakePlatform::removeKey(std::string_view path) {
    std::lock_guard<std::mutex> guard(state_);
    RegNode* parent = &root_;
    const auto levels = splitPath(path);
    // Stops one level short: for A\B\C it ends at B, from which C is then removed with all that is
    // below it. A missing level leaves `parent` null and nothing is removed.
    for (std::size_t i = 0; i + 1 < levels.size() && parent; ++i) parent = parent->child(levels[i]);
    if (!parent || levels.empty()) return;
    auto& kids = parent->children;
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [&](const std::unique_ptr<RegNode>& c) { return sameText(c->name, levels.back()); }),
               kids.end());
}

void FakePlatform::setValue(std::string_view path, const std::string& name, Bytes value) {
    // Taken before the guard, as key() locks state_ itself.
    RegNode& node = key(path);
    std::lock_guard<std::mutex> guard(state_);
    node.values[name] = std::move(value);
}

// The terminating zero is part of the stored value, so a text of four characters has a size of 5.
void FakePlatform::setText(std::string_view path, const std::string& name, std::string_view value) {
    setValue(path, name, text(value) + Bytes{0});
}

std::vector<std::string> FakePlatform::keysOpen() const {
    std::lock_guard<std::mutex> guard(state_);
    std::vector<std::string> open;
    for (const auto& [key, info] : keys_)
        if (info.open) open.push_back(keyName(key) + " (" + info.name + ")");
    return open;
}

// Works without state_, since record() calls it with that mutex held and unlockPortLock without
// it. Other threads may change both values meanwhile, but only this thread ever stores its own id,
// so the answer about itself holds.
bool FakePlatform::lockHeldByThisThread() const {
    return lockDepth_.load() > 0 && lockOwner_.load() == std::this_thread::get_id();
}

// ---------------------------------------------------------------- helpers

bool FakePlatform::faulty(Op op) {
    // Counted before anything else, so the first call has number 1 and failCall's numbers fit.
    const int call = ++calls_[op];
    // A caller looping without end: the exception ends the test with a
    // report instead of a hang that fills memory.
    if (call > kRunawayCalls) throw std::runtime_error(std::string("runaway: over 100000 calls of ") + opName(op));
    for (const Fault& f : faults_[op])
        if (call == f.at || (f.forGood && call > f.at)) return true;
    return false;
}

// Notes the port lock as it is at this moment, which is what logWithLock marks with [L].
void FakePlatform::record(std::string text) { log_.push_back({std::move(text), lockHeldByThisThread()}); }

std::string FakePlatform::handleName(Handle handle) const {
    if (handle == tessvik::platform::kNotOpen) return "invalid";
    return "h" + std::to_string(handle);
}

std::string FakePlatform::keyName(RegKey key) const {
    if (key == tessvik::platform::kLocalMachine) return "HKLM";
    return "k" + std::to_string(key);
}

// Says only that the handle is open. The device behind it may be unplugged, which callers check
// with reachable() or `present`.
Device* FakePlatform::live(Handle handle, const char* what) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) {
        misuse_.push_back(std::string(what) + " on unknown handle " + std::to_string(handle));
        return nullptr;
    }
    if (!it->second.open) {
        misuse_.push_back(std::string(what) + " on closed handle " + handleName(handle));
        return nullptr;
    }
    return devices_.at(it->second.device).get();
}

// With a model the link number decides, so a handle from before an unplug stays dead after the
// device returns. A null device gives false before the handle is looked up.
bool FakePlatform::reachable(Handle handle, const Device* d) const {
    if (d && d->peer) return d->present && d->peer->plugged(now_) == handles_.at(handle).link;
    return d && d->present && !handles_.at(handle).dropped;
}

FakePlatform::KeyInfo* FakePlatform::liveKey(RegKey key, const char* what) {
    const auto it = keys_.find(key);
    if (it == keys_.end() || !it->second.open) {
        misuse_.push_back(std::string(what) + " on " + (it == keys_.end() ? "unknown" : "closed") + " key " +
                          keyName(key));
        return nullptr;
    }
    return &it->second;
}

// ---------------------------------------------------------------- devices

Handle FakePlatform::openDevice(const char* name, OpenMode mode) {
    // Copied out under the lock and run without it, so the hook can itself call the fake, for
    // example to unplug the device. That is why the device is looked up again afterwards.
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(state_);
        const auto it = devices_.find(name);
        if (it != devices_.end()) hook = it->second->beforeOpen;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Open);
    const std::string shown = *name ? std::string(name) : std::string("\"\"");
    const std::string head = "open " + shown + " " + modeName(mode) + " -> ";
    const auto it = devices_.find(name);
    Device* d = it == devices_.end() ? nullptr : it->second.get();
    // The time passes even if the open then fails, and it passes before the model is asked, so a
    // device that goes away during the delay is not found.
    if (d) now_ += d->openDelayMs;
    const int link = d && d->peer ? d->peer->plugged(now_) : 0;
    if (fail || !d || !d->present || d->openError || link < 0) {
        record(head + "fail");
        // An injected fault comes before the device's own openError, and a device that is merely
        // absent is reported as not found.
        noteFailure(fail ? kGeneralFailure : d && d->openError ? *d->openError : kFileNotFound);
        return tessvik::platform::kNotOpen;
    }
    // A handle to the device as it was before an unplug holds nothing.
    if (d->peer)
        for (auto& [h, info] : handles_)
            if (info.device == d->name && info.link != link) info.dropped = true;
    // The old handles have to be marked as dropped before this call, because its busy check passes
    // over dropped ones; otherwise a replugged device would stay busy until they were closed.
    const Handle handle = openHandle(head, d, mode, false);
    if (handle != tessvik::platform::kNotOpen) handles_[handle].link = link;
    return handle;
}

// Expects state_ to be held and the call already counted; `head` is the start of the log line,
// which is finished here on each way out.
Handle FakePlatform::openHandle(const std::string& head, Device* d, OpenMode mode, bool network) {
    // A port is held by one handle at a time (a serial port cannot be shared,
    // the library opens USB printers exclusively, and a network printer
    // serves one client at a time).
    for (const auto& [h, info] : handles_) {
        if (info.open && !info.dropped && info.device == d->name) {
            record(head + "busy");
            noteFailure(kSharingViolation);
            return tessvik::platform::kNotOpen;
        }
    }
    const Handle handle = nextHandle_++;
    HandleInfo info;
    info.device = d->name;
    info.mode = mode;
    info.network = network;
    handles_[handle] = info;
    ++d->opens;
    record(head + handleName(handle));
    return handle;
}


// ---------------------------------------------------------------- devices (reads, writes, queues, the lock)

bool FakePlatform::closeDevice(Handle handle) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Close);
    const std::string head = "close " + handleName(handle) + " -> ";
    if (handle == tessvik::platform::kNotOpen) {
        misuse_.push_back("close of kNotOpen");
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    // There is no test for reachable() here, so a handle to an unplugged device can still be
    // closed.
    Device* d = live(handle, "close");
    if (!d || fail) {
        if (d) handles_[handle].closeTried = true;
        // POSIX: the descriptor is gone whatever close() said; closing it
        // again is a misuse.
        if (d && closeReleases_) handles_[handle].open = false;
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    handles_[handle].open = false;
    ++d->closes;
    record(head + "ok");
    return true;
}

bool FakePlatform::outputQueued(Handle handle, std::size_t* count) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::OutputQueued);
    const std::string head = "queued " + handleName(handle) + " -> ";
    // kNotOpen fails here without being noted as misuse, unlike in closeDevice. The other device
    // calls below do the same.
    Device* d = handle == tessvik::platform::kNotOpen ? nullptr : live(handle, "queued");
    if (!d || fail || !reachable(handle, d)) {
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    *count = d->peer ? d->peer->queued(now_, handles_[handle].link) : d->queuedBytes - outputSent(*d);
    record(head + std::to_string(*count));
    return true;
}

bool FakePlatform::discardOutput(Handle handle) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::DiscardOutput);
    const std::string head = "discard " + handleName(handle);
    Device* d = handle == tessvik::platform::kNotOpen ? nullptr : live(handle, "discard");
    if (!d || fail || !reachable(handle, d)) {
        record(head + " -> fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    if (d->peer) {
        d->peer->discardQueued(now_, handles_[handle].link);
        record(head);
        return true;
    }
    const std::size_t sent = outputSent(*d);
    d->discardedBytes += d->queuedBytes - sent;
    // Leaves just what had already gone out. outputSent() never falls below that and is limited to
    // it, so the queue reads 0 from now on.
    d->queuedBytes = sent;
    record(head);
    return true;
}

bool FakePlatform::writeDevice(Handle handle, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Write);
    *written = 0;
    const std::string head = "write " + handleName(handle) + " " + std::to_string(size);
    Device* d = handle == tessvik::platform::kNotOpen ? nullptr : live(handle, "write");
    if (!d || fail || !reachable(handle, d)) {
        record(head + " -> fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    if (d->peer) {
        // A device lost midway fails the call but leaves in `written` the bytes it had taken by
        // then.
        if (!peerWrite(handles_[handle], *d->peer, data, size, written)) {
            record(head + " -> fail");
            noteFailure(kGeneralFailure);
            return false;
        }
        record(*written == size ? head : head + " -> " + std::to_string(*written));
        return true;
    }
    std::size_t cap = kAll;
    // Worked out before the lists are shortened, so the write that uses up the last entry does not
    // get writeRule applied on top.
    const bool listed = !d->writeCaps.empty() || !d->writeTakesMs.empty();
    if (!d->writeCaps.empty()) {
        cap = d->writeCaps.front();
        d->writeCaps.pop_front();
    }
    if (!d->writeTakesMs.empty()) {
        now_ += d->writeTakesMs.front();
        d->writeTakesMs.pop_front();
    }
    if (!listed && d->writeRule) {
        const Device::WriteEnd end = d->writeRule(size, now_);
        cap = end.accepted;
        now_ += end.lastsMs;
    }
    const std::size_t n = std::min(size, cap);
    // Set after the write's own time has passed, so answer delays count from its end and not from
    // its start.
    d->takenAtMs = now_;
    d->take(data, n);
    *written = n;
    record(n == size ? head : head + " -> " + std::to_string(n));
    return true;
}

bool FakePlatform::readDevice(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Read);
    *got = 0;
    const std::string head = "read " + handleName(handle) + " " + std::to_string(capacity) + " -> ";
    Device* d = handle == tessvik::platform::kNotOpen ? nullptr : live(handle, "read");
    if (!d || fail || !reachable(handle, d)) {
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    if (d->peer) {
        if (!peerRead(handles_[handle], *d->peer, buffer, capacity, got)) {
            record(head + "fail");
            noteFailure(kGeneralFailure);
            return false;
        }
        record(head + std::to_string(*got));
        return true;
    }
    arrive(*d);
    // Bytes the printer sends later: the read waits for them as a serial
    // read does, by its total and interval limits.
    const std::optional<tessvik::platform::Timeouts>& timeouts = handles_.at(handle).timeouts;
    // Without timeouts, or with nothing on its way, the read returns what is there and the clock
    // stands still.
    if (timeouts && !d->scheduled.empty()) {
        const tessvik::platform::ReadLimit limit = tessvik::platform::readLimit(*timeouts, capacity);
        const std::int64_t start = now_;
        std::int64_t last = now_;
        while (d->pending.size() < capacity && !d->scheduled.empty()) {
            std::optional<std::int64_t> ends;
            if (limit.totalMs) ends = start + *limit.totalMs;
            // The gap applies only once a byte is there. From 0, with limits of 100 ms in total
            // and 20 ms between bytes and pieces due at 10 and 50, the first sets the end to 30.
            // The second comes later than that, so the read returns at 30 with the first piece
            // only.
            if (!d->pending.empty() && limit.intervalMs) ends = std::min(ends.value_or(INT64_MAX), last + limit.intervalMs);
            const std::int64_t next = d->scheduled.front().first;
            if (ends && next > *ends) {
                now_ = std::max<std::int64_t>(now_, *ends);
                break;
            }
            now_ = std::max<std::int64_t>(now_, next);
            last = now_;
            arrive(*d);
        }
    }
    const std::size_t n = std::min(capacity, d->pending.size());
    std::copy(d->pending.begin(), d->pending.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    d->pending.erase(d->pending.begin(), d->pending.begin() + static_cast<std::ptrdiff_t>(n));
    *got = n;
    record(head + std::to_string(n));
    return true;
}

// Only writes to the log: the handle stays open, so leakedHandles reports it unless the test lists
// it as held.
void FakePlatform::abandon(Handle handle, const char* what) {
    std::lock_guard<std::mutex> guard(state_);
    record(std::string("abandon ") + what + " " + handleName(handle));
}

bool FakePlatform::purgeInput(Handle handle) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Purge);
    const std::string head = "purge " + handleName(handle);
    Device* d = handle == tessvik::platform::kNotOpen ? nullptr : live(handle, "purge");
    if (!d || fail || !reachable(handle, d)) {
        record(head + " -> fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    // Moves bytes already due into `pending` first, so they are cleared as well; what is scheduled
    // for later still arrives.
    arrive(*d);
    if (d->peer) d->peer->purge(now_, handles_[handle].link);
    d->pending.clear();
    record(head);
    return true;
}

bool FakePlatform::applyTimeouts(Handle handle, const tessvik::platform::Timeouts& t) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::Timeouts);
    const std::string head = "timeouts " + handleName(handle) + " " + std::to_string(t.readInterval) + "/" +
                             std::to_string(t.readTotalMultiplier) + "/" + std::to_string(t.readTotalConstant) + "/" +
                             std::to_string(t.writeTotalMultiplier) + "/" + std::to_string(t.writeTotalConstant);
    Device* d = handle == tessvik::platform::kNotOpen ? nullptr : live(handle, "timeouts");
    if (!d || fail || !d->present) {
        record(head + " -> fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    // Kept with the handle, so a device opened again starts without timeouts.
    handles_[handle].timeouts = t;
    record(head);
    return true;
}

bool FakePlatform::getLineSettings(Handle handle, LineSettings* settings) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::GetSettings);
    const std::string head = "getstate " + handleName(handle);
    Device* d = handle == tessvik::platform::kNotOpen ? nullptr : live(handle, "getstate");
    if (!d || fail || !d->present) {
        record(head + " -> fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    *settings = d->settings;
    record(head);
    return true;
}

bool FakePlatform::setLineSettings(Handle handle, const LineSettings& settings) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::SetSettings);
    const std::string head = "setstate " + handleName(handle);
    Device* d = handle == tessvik::platform::kNotOpen ? nullptr : live(handle, "setstate");
    if (!d || fail || !d->present ||
        (d->acceptsSettings && !d->acceptsSettings(settings))) {
        record(head + " -> fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    // Kept with the device, so unlike timeouts they outlast a close. Refused settings change
    // nothing and do not appear in settingsWritten.
    d->settings = settings;
    d->settingsWritten.push_back(settings);
    record(head);
    return true;
}

// Only the fake clock moves. The limit is shared with waitSockets and ends a polling loop that
// would never stop.
void FakePlatform::sleepMs(std::uint32_t ms) {
    std::lock_guard<std::mutex> guard(state_);
    if (++sleeps_ > kRunawayCalls) throw std::runtime_error("runaway: over 100000 sleeps");
    now_ += ms;
    record("sleep " + std::to_string(ms));
}

void FakePlatform::lockPortLock() {
    // Taken first, because owner and depth belong to the holder. state_ is not held during this
    // wait, or the holder's own calls to the fake could not go on to the release.
    portLock_.lock();
    lockOwner_ = std::this_thread::get_id();
    ++lockDepth_;
}

void FakePlatform::unlockPortLock() {
    if (!lockHeldByThisThread()) {
        std::lock_guard<std::mutex> guard(state_);
        misuse_.push_back("portLock released by a thread that does not hold it");
        return;
    }
    // Cleared before the release: once the lock is free, another thread may already have stored
    // its id, which a later write here would wipe out. Inner releases only lower the depth.
    if (--lockDepth_ == 0) lockOwner_ = std::thread::id();
    portLock_.unlock();
}

}  // namespace fake
