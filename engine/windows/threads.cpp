#include "engine/threads.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

unsigned defaultThreadCount() {
    unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        hardware =
            std::min<unsigned>(hardware, std::popcount(static_cast<unsigned long long>(process)));
    }
    return hardware;
}

// MinGW-w64's libstdc++ (GCC 12) has no wait of its own for std::atomic: its fallback can
// lose a wake-up and sleep for ever (a notify between the waiter's look at the value and
// its sleep goes unseen). Windows waits on an address itself, as a futex does on Linux.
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
