// In a browser the render runs on the one thread of the Web Worker that loaded the module:
// it starts no thread of its own (a thread there would be another worker), so one core is
// all it may use. The waits are std::atomic's, as on Linux; with one thread nobody waits.
#include "engine/threads.h"

unsigned defaultThreadCount() { return 1; }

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
