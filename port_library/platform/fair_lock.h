// portLock's order, the same on every backend: a re-entrant lock handed over
// in the order its takers came (a ticket each), so a thread that gives it up
// and takes it again at once queues behind the threads already waiting. A
// status poll beside a writer that never pauses then waits for the write in
// progress, not for a stream of writes. A thread that holds it takes it again
// at once (a write from inside the status callback).
//
// The backend supplies the primitives, a mutex and a condition variable of
// its own system (std::mutex and std::condition_variable on POSIX, a critical
// section and a CONDITION_VARIABLE on Windows):
//
//     struct Primitives {
//         using Thread = ...;       // comparable with ==
//         static Thread self();     // the calling thread
//         void enter();             // take the mutex
//         void leave();             // give it up
//         void sleep();             // with the mutex held: give it up, wait for wakeAll, take it again
//         void wakeAll();           // with the mutex held
//     };
//
// The mutex guards the counters only and is never held while the port lock
// is: a taker sleeps until its ticket is served.
#pragma once

#include <cstdint>

namespace tessvik::platform {

template <class Primitives>
class FairReentrantLock {
public:
    using Thread = typename Primitives::Thread;

    FairReentrantLock() = default;
    FairReentrantLock(const FairReentrantLock&) = delete;
    FairReentrantLock& operator=(const FairReentrantLock&) = delete;

    void lock() {
        const Thread self = Primitives::self();
        primitives_.enter();
        if (depth_ > 0 && owner_ == self) {
            ++depth_;
            primitives_.leave();
            return;
        }
        const std::uint64_t ticket = nextTicket_++;
        while (serving_ != ticket) primitives_.sleep();  // a wake-up for another ticket: sleep again
        owner_ = self;
        depth_ = 1;
        primitives_.leave();
    }

    // False, changing nothing, when the calling thread does not hold it.
    bool unlock() {
        const Thread self = Primitives::self();
        primitives_.enter();
        const bool held = depth_ > 0 && owner_ == self;
        if (held && --depth_ == 0) {
            ++serving_;
            primitives_.wakeAll();
        }
        primitives_.leave();
        return held;
    }

    // How often the calling thread holds it (0: not at all).
    unsigned depthHeldByThisThread() {
        const Thread self = Primitives::self();
        primitives_.enter();
        const unsigned depth = depth_ > 0 && owner_ == self ? depth_ : 0;
        primitives_.leave();
        return depth;
    }

    // Threads waiting for it (not counting the holder).
    std::uint64_t waiting() {
        primitives_.enter();
        const std::uint64_t count = nextTicket_ - serving_ - (depth_ > 0 ? 1 : 0);
        primitives_.leave();
        return count;
    }

private:
    Primitives primitives_;
    std::uint64_t nextTicket_ = 0;  // the next taker's ticket
    std::uint64_t serving_ = 0;     // the ticket that holds it, or takes it next
    Thread owner_{};
    unsigned depth_ = 0;
};

}  // namespace tessvik::platform
