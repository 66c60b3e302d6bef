// Counts of finished work that one thread raises and other threads wait on: the blocks
// each render task has done, and the frames of the tune that are finished.
#pragma once

#include <atomic>
#include <cstdint>

// Blocks until counter (read with acquire) is at least target.
void waitForCount(const std::atomic<uint32_t>& counter, uint32_t target);

// Stores value (release) and wakes the threads waiting on counter.
void publishCount(std::atomic<uint32_t>& counter, uint32_t value);
