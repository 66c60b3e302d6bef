// The render's waits in a browser: emscripten's futex, which is WebAssembly's own wait and
// notify on shared memory. The C++ library's atomic wait has no futex there: it polls with a
// backoff that sleeps up to 8 ms at a time, far too long for threads that wait on one another
// at every block.
#include <emscripten/threading.h>

#include <climits>
#include <cmath>

#include "engine/threads.h"

void waitForCount(const std::atomic<uint32_t>& counter, uint32_t target) {
    auto* address = const_cast<std::atomic<uint32_t>*>(&counter);
    for (uint32_t seen = counter.load(std::memory_order_acquire); seen < target;
         seen = counter.load(std::memory_order_acquire)) {
        emscripten_futex_wait(address, seen, INFINITY);
    }
}

void publishCount(std::atomic<uint32_t>& counter, uint32_t value) {
    counter.store(value, std::memory_order_release);
    emscripten_futex_wake(&counter, INT_MAX);
}
