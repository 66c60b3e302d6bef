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
void sleepWhileUnchanged(const std::atomic<uint32_t>& word, uint32_t seen) {
    auto* address = const_cast<std::atomic<uint32_t>*>(&word);
    WaitOnAddress(address, &seen, sizeof seen, INFINITE);  // returns once it changed, or for no reason
}

void wakeAllOn(std::atomic<uint32_t>& word) { WakeByAddressAll(&word); }
