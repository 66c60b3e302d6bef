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
#include "tests/support/deadline.h"

namespace {

using namespace std::chrono_literals;

// How long one wait of these tests may take: a wake-up comes within microseconds, and only a
// waiter that sleeps for ever runs out of this, also on a busy machine.
constexpr auto kWaitLimit = 5s;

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
    Deadline deadline("return of the waiter for " + std::to_string(kTarget), kWaitLimit + 1s);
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
    Deadline deadline("return of every waiter (" + std::to_string(kRounds) + " targets on two counts)", 60s);
    for (std::thread& thread : threads) thread.join();
}

// Spins for about `steps` steps of a few cycles each: the delay that moves a publish along the
// waiter's way.
void delaySteps(uint32_t steps) {
    for (uint32_t step = 0; step < steps; ++step) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The edge where a wake-up is lost unless the waiter looks at the count again after it has
// lowered the lowest target: a publish of exactly the target that lands after the waiter's
// first look at the count and before the publisher can see the lowered target. Round after
// round the waiter starts and the count reaches its target at a point moved a little further
// along the waiter's way each time (the delays sweep the window, the rounds cover it many
// times over), and each round has a deadline of its own. A waiter still asleep then has lost
// its wake-up: the round fails, naming it, and a second publish wakes the waiter so that the
// test ends.
TEST(Waits, aPublishOfExactlyTheTargetAsTheWaiterSaysItSleepsIsNeverLost) {
    constexpr uint32_t kRounds = 200000;
    constexpr uint32_t kDelaySteps = 400;  // the publisher's delays: 0 to this, in turn
    static Count count;                    // a woken stray waiter may still read it
    count.value.store(0);
    std::atomic<uint32_t> round{0};
    std::atomic<uint32_t> returned{0};
    std::atomic<bool> stop{false};

    std::thread waiter([&] {
        for (uint32_t target = 1; target <= kRounds; ++target) {
            for (uint32_t looks = 1; round.load(std::memory_order_acquire) < target; ++looks) {
                if (stop.load(std::memory_order_relaxed)) return;
                if (looks % 4096 == 0) std::this_thread::yield();
            }
            waitForCount(count.value, target);
            returned.store(target, std::memory_order_release);
        }
    });
    uint32_t lost = 0;
    for (uint32_t target = 1; target <= kRounds && !lost; ++target) {
        round.store(target, std::memory_order_release);
        delaySteps((target * 7) % (kDelaySteps + 1));
        publishCount(count.value, target);
        auto end = std::chrono::steady_clock::now() + kWaitLimit;
        for (uint32_t looks = 0; returned.load(std::memory_order_acquire) < target; ++looks) {
            if (looks % 1024 == 1023) std::this_thread::yield();
            if (looks % 1024 == 0 && std::chrono::steady_clock::now() > end) {
                lost = target;
                break;
            }
        }
    }
    if (lost) {
        ADD_FAILURE() << "round " << lost << ": the count reached " << lost << " but its waiter slept on for "
                      << std::chrono::duration<double>(kWaitLimit).count() << " s (a lost wake-up)";
        Deadline deadline("return of the waiter for " + std::to_string(lost) + " after a second publish", kWaitLimit);
        stop.store(true);
        publishCount(count.value, lost);
        waiter.join();
        return;
    }
    Deadline deadline("end of the waiter's rounds", kWaitLimit);
    waiter.join();
}

}  // namespace
