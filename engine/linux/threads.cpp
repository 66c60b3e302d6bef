#include "engine/threads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

unsigned defaultThreadCount() {
    unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        hardware = std::min<unsigned>(hardware, std::max(1, CPU_COUNT(&allowed)));
    }
    return hardware;
}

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
