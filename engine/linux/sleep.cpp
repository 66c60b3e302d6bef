// Sleeping on a word with std::atomic's own wait and notify (a futex on Linux).
#include "engine/threads.h"

void sleepWhileUnchanged(const std::atomic<uint32_t>& word, uint32_t seen) {
    word.wait(seen, std::memory_order_seq_cst);
}

void wakeAllOn(std::atomic<uint32_t>& word) { word.notify_all(); }
