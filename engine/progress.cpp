#include "engine/progress.h"

#ifdef _WIN32

// MinGW-w64's libstdc++ (GCC 12) has no wait of its own for std::atomic: its fallback can
// lose a wake-up and sleep for ever (a notify between the waiter's look at the value and
// its sleep goes unseen). Windows waits on an address itself, as a futex does on Linux.
#include <windows.h>

void waitForCount(const std::atomic<uint32_t>& counter, uint32_t target) {
    auto* address = const_cast<std::atomic<uint32_t>*>(&counter);
    for (uint32_t seen = counter.load(std::memory_order_acquire); seen < target;
         seen = counter.load(std::memory_order_acquire)) {
        WaitOnAddress(address, &seen, sizeof seen, INFINITE);  // returns once it changed
    }
}

void publishCount(std::atomic<uint32_t>& counter, uint32_t value) {
    counter.store(value, std::memory_order_release);
    WakeByAddressAll(&counter);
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
