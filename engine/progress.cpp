#include "engine/progress.h"

// libstdc++ waits on a std::atomic with a futex where Linux has one. Its fallback for other
// systems (MinGW-w64's for Windows among them, at least up to GCC 12) can lose a wake-up and
// sleep for ever: a notify that comes between the waiter's look at the value and its sleep
// goes unseen. There the counts are published under a mutex of our own instead.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAVE_LINUX_FUTEX)
#define PELLOQUIN_COUNTS_UNDER_MUTEX 1
#endif

#ifdef PELLOQUIN_COUNTS_UNDER_MUTEX

#include <condition_variable>
#include <mutex>

namespace {

// One for all counts: a publication wakes every waiter, each of which looks at its own.
std::mutex countMutex;
std::condition_variable countRaised;

}  // namespace

void waitForCount(const std::atomic<uint32_t>& counter, uint32_t target) {
    if (counter.load(std::memory_order_acquire) >= target) return;
    std::unique_lock lock(countMutex);
    countRaised.wait(lock, [&] { return counter.load(std::memory_order_acquire) >= target; });
}

void publishCount(std::atomic<uint32_t>& counter, uint32_t value) {
    {
        std::lock_guard lock(countMutex);
        counter.store(value, std::memory_order_release);
    }
    countRaised.notify_all();
}

#else

void waitForCount(const std::atomic<uint32_t>& counter, uint32_t target) {
    for (uint32_t seen = counter.load(std::memory_order_acquire); seen < target;
         seen = counter.load(std::memory_order_acquire)) {
        counter.wait(seen, std::memory_order_acquire);
    }
}

void publishCount(std::atomic<uint32_t>& counter, uint32_t value) {
    counter.store(value, std::memory_order_release);
    counter.notify_all();
}

#endif
