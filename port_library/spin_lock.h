// A lock for state that is only copied in or out under it, never held across
// a device or socket call. Spinning costs less than a wait there, and unlike a
// mutex it never makes the system create a kernel object for a waiter (the
// Windows suite counts the DLL's handles).
#pragma once

#include <atomic>
#include <thread>

namespace tessvik {

class SpinLock {
public:
    void lock() {
        while (held_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { held_.clear(std::memory_order_release); }

private:
    std::atomic_flag held_ = ATOMIC_FLAG_INIT;
};

}  // namespace tessvik
