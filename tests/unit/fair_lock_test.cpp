// portLock's order (platform/fair_lock.h) with real threads, on the
// primitives the POSIX backend and the fake use: a waiting thread gets the
// lock before the thread that gave it up can take it again, waiters are
// served in the order they came, and the holder takes it again at once.
// Every wait here has a limit: a thread that never gets the lock fails the
// test instead of holding the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fair_lock.h"
#include "platform/std_lock_primitives.h"

namespace {

using Lock = tessvik::platform::FairReentrantLock<tessvik::platform::StdLockPrimitives>;
using namespace std::chrono_literals;

// Waits until `ready` holds, at most 10 s; false when it never did.
template <class Condition>
bool within10s(Condition ready) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The order in which threads got the lock.
class Order {
public:
    void add(std::string who) {
        std::lock_guard<std::mutex> guard(mutex_);
        order_.push_back(std::move(who));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> guard(mutex_);
        return order_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> order_;
};

TEST(FairLockTest, AWaiterGetsItBeforeTheThreadThatGaveItUpTakesItAgain) {
    Lock lock;
    Order order;
    lock.lock();
    std::thread waiter([&] {
        lock.lock();
        order.add("waiter");
        lock.unlock();
    });
    ASSERT_TRUE(within10s([&] { return lock.waiting() == 1; })) << "the waiter never queued";
    // Give it up and take it again at once, as a writer that never pauses.
    lock.unlock();
    lock.lock();
    order.add("holder again");
    lock.unlock();
    waiter.join();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"waiter", "holder again"}));
}

TEST(FairLockTest, AStreamOfTakesWaitsForEachWaiterInTurn) {
    // A thread that takes the lock in a loop without pause, two others that
    // each take it once: each gets it within one of the loop's holds.
    Lock lock;
    std::atomic<bool> stop{false};
    std::atomic<int> holds{0};
    std::atomic<int> holdsWaited[2] = {-1, -1};
    lock.lock();
    std::thread streamer([&] {
        lock.unlock();  // not this thread's: refused, changes nothing
        while (!stop) {
            lock.lock();
            ++holds;
            std::this_thread::sleep_for(1ms);
            lock.unlock();
        }
    });
    lock.unlock();
    ASSERT_TRUE(within10s([&] { return holds > 3; }));
    std::vector<std::thread> pollers;
    for (int i = 0; i < 2; ++i)
        pollers.emplace_back([&, i] {
            const int before = holds;
            lock.lock();
            holdsWaited[i] = holds - before;
            lock.unlock();
        });
    const bool served = within10s([&] { return holdsWaited[0] >= 0 && holdsWaited[1] >= 0; });
    stop = true;
    streamer.join();
    for (std::thread& t : pollers) t.join();
    ASSERT_TRUE(served) << "a poller waited through the whole stream";
    // The hold under way when it came, the other poller's turn, and at most
    // one more of the streamer's if it queued before.
    EXPECT_LE(holdsWaited[0], 2);
    EXPECT_LE(holdsWaited[1], 2);
}

TEST(FairLockTest, WaitersAreServedInTheOrderTheyCame) {
    Lock lock;
    Order order;
    lock.lock();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            lock.lock();
            order.add(std::to_string(i));
            lock.unlock();
        });
        ASSERT_TRUE(within10s([&] { return lock.waiting() == static_cast<std::uint64_t>(i + 1); }));
    }
    lock.unlock();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(FairLockTest, TheHolderTakesItAgainAndOthersWaitUntilItsLastRelease) {
    Lock lock;
    std::atomic<bool> otherGotIt{false};
    lock.lock();
    lock.lock();  // from inside the status callback: no wait
    EXPECT_EQ(lock.depthHeldByThisThread(), 2u);
    std::thread other([&] {
        lock.lock();
        otherGotIt = true;
        lock.unlock();
    });
    ASSERT_TRUE(within10s([&] { return lock.waiting() == 1; }));
    EXPECT_TRUE(lock.unlock());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(otherGotIt) << "taken while the holder still held it once";
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(within10s([&] { return otherGotIt.load(); }));
    other.join();
    EXPECT_FALSE(lock.unlock()) << "released with nobody holding it";
    EXPECT_EQ(lock.depthHeldByThisThread(), 0u);
}

}  // namespace
