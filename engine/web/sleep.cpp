// Sleeping on a word in a browser: emscripten's futex, which is WebAssembly's own wait and
// notify on shared memory. The C++ library's atomic wait has no futex there: it polls with a
// backoff that sleeps up to 8 ms at a time, far too long for threads that wait on one another
// at every block.
#include <emscripten/threading.h>

#include <climits>
#include <cmath>

#include "engine/threads.h"

void sleepWhileUnchanged(const std::atomic<uint32_t>& word, uint32_t seen) {
    // Returns once the word has changed, or for no reason; the caller looks again.
    emscripten_futex_wait(const_cast<std::atomic<uint32_t>*>(&word), seen, INFINITY);
}

void wakeAllOn(std::atomic<uint32_t>& word) { emscripten_futex_wake(&word, INT_MAX); }
