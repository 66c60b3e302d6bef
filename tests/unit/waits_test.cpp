// The render's waits: a count raised by one thread and waited on by others, each for a target
// of its own. A sleeper must be woken when its target is reached, whatever else shares the
// count or its place in the table of sleepers, and not before: a publish that lets nobody go
// on must not wake anybody (the kernel's count of the waiter's context switches shows it).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/threads.h"

namespace {

struct alignas(64) Count {
    std::atomic<uint32_t> value{0};
};

long voluntarySwitchesOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST(Waits, aSleeperIsWokenOnlyWhenItsTargetIsReached) {
    constexpr uint32_t kTarget = 200;
    Count count;
    long switches = -1;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        long before = voluntarySwitchesOfThisThread();
        waiting.store(true);
        waitForCount(count.value, kTarget);
        switches = voluntarySwitchesOfThisThread() - before;
    });
    while (!waiting.load()) std::this_thread::yield();
    // Each publish comes after the waiter is asleep: a wake on each would be a switch each.
    for (uint32_t value = 1; value <= kTarget; ++value) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        publishCount(count.value, value);
    }
    waiter.join();
    EXPECT_LT(switches, 10) << "the waiter was woken by publishes below its target";
}

// Waiters of many targets on two counts that share an entry of the table (their addresses
// 256 cache lines apart), and a spinning start for some: every waiter sees every target it
// waits for reached, and none sleeps for ever (the test would hang).
TEST(Waits, noWakeUpIsLostAmongCountsThatShareAnEntry) {
    constexpr uint32_t kRounds = 3000;
    std::vector<Count> counts(257);
    std::atomic<uint32_t>* shared[] = {&counts[0].value, &counts[256].value};
    std::vector<std::thread> threads;
    for (int c = 0; c < 2; ++c) {
        for (int w = 0; w < 3; ++w) {
            threads.emplace_back([&, c, w] {
                for (uint32_t target = 1 + w; target <= kRounds; target += 1 + w) {
                    waitForCount(*shared[c], target, std::chrono::nanoseconds(w == 0 ? 2000 : 0));
                    EXPECT_GE(shared[c]->load(std::memory_order_acquire), target);
                }
            });
        }
        threads.emplace_back([&, c] {
            for (uint32_t value = 1; value <= kRounds; ++value) {
                if (value % 64 == 0) std::this_thread::yield();
                publishCount(*shared[c], value);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

}  // namespace
