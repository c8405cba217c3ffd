// The primitives FairReentrantLock sleeps on, from the C++ standard library
// (pthreads on Linux): the POSIX backend's portLock and the fake platform's.
// Not for the Windows build, whose compiler has no std::mutex.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessvik::platform {

struct StdLockPrimitives {
    using Thread = std::thread::id;
    static Thread self() { return std::this_thread::get_id(); }
    void enter() { mutex.lock(); }
    void leave() { mutex.unlock(); }
    void sleep() {
        std::unique_lock<std::mutex> held(mutex, std::adopt_lock);
        turn.wait(held);
        held.release();  // still held, as the caller took it
    }
    void wakeAll() { turn.notify_all(); }

    std::mutex mutex;
    std::condition_variable turn;
};

}  // namespace tessvik::platform
