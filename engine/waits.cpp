// The render's waits, the same on every platform. A thread that must sleep on a count says so
// first: it lowers the count's lowest awaited target to its own, then sleeps on the count's
// wake-up word. Raising the count looks at that target and, only when the new value reaches
// it, clears it and wakes the sleepers; those that wait for more say so again and sleep on.
// So the global chain, raising its count every block, wakes the instruments that wait for
// room in the mix ring only when the room they wait for is there, and not at every block.
//
// Who sleeps on a count is kept in a table by the count's address, so that a count is any
// std::atomic<uint32_t>. Two counts that share an entry only wake each other's sleepers for
// nothing: a clear of the entry always comes with a wake-up of all who sleep on it.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "engine/threads.h"

namespace {

constexpr uint32_t kNobodySleeps = UINT32_MAX;

struct alignas(64) Sleepers {
    std::atomic<uint32_t> lowestTarget{kNobodySleeps};
    // Raised at every wake-up: a sleeper that looked at it before a wake-up it missed finds
    // it changed and does not sleep.
    std::atomic<uint32_t> wakeups{0};
};

// The runner's counts are each on a cache line of their own, side by side: an entry a line.
constexpr size_t kSleeperEntries = 256;
Sleepers sleepers[kSleeperEntries];

Sleepers& sleepersOf(const std::atomic<uint32_t>& counter) {
    return sleepers[(reinterpret_cast<uintptr_t>(&counter) / 64) % kSleeperEntries];
}

// Looks at the count until it reaches target or the time is up; whether it did.
bool spinFor(const std::atomic<uint32_t>& counter, uint32_t target, std::chrono::nanoseconds time) {
    constexpr int kLooksPerClockRead = 16;
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + time;
    do {
        for (int look = 0; look < kLooksPerClockRead; ++look) {
            if (counter.load(std::memory_order_acquire) >= target) return true;
            cpuPause();
        }
    } while (Clock::now() < end);
    return false;
}

}  // namespace

void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool waitForCount(const std::atomic<uint32_t>& counter, uint32_t target, std::chrono::nanoseconds spin) {
    if (spin.count() > 0 && spinFor(counter, target, spin)) return false;
    bool slept = false;
    Sleepers& entry = sleepersOf(counter);
    while (counter.load(std::memory_order_acquire) < target) {
        uint32_t seen = entry.wakeups.load(std::memory_order_seq_cst);
        uint32_t lowest = entry.lowestTarget.load(std::memory_order_seq_cst);
        while (target < lowest && !entry.lowestTarget.compare_exchange_weak(lowest, target, std::memory_order_seq_cst)) {
        }
        // The count is stored before the publisher looks at the target, and the target
        // lowered before this look at the count: one of the two sees the other.
        if (counter.load(std::memory_order_seq_cst) >= target) break;
        sleepWhileUnchanged(entry.wakeups, seen);
        slept = true;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return slept;
}

void publishCount(std::atomic<uint32_t>& counter, uint32_t value) {
    counter.store(value, std::memory_order_seq_cst);
    Sleepers& entry = sleepersOf(counter);
    if (entry.lowestTarget.load(std::memory_order_seq_cst) > value) return;
    entry.lowestTarget.store(kNobodySleeps, std::memory_order_seq_cst);
    entry.wakeups.fetch_add(1, std::memory_order_seq_cst);
    wakeAllOn(entry.wakeups);
}
