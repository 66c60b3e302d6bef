// What the block runner needs of the platform: how many cores the process may use, and a
// wait-and-notify counter that one thread raises and others wait on. One implementation per
// platform, chosen by the build: engine/linux/, engine/windows/, engine/web/.
#pragma once

#include <atomic>
#include <cstdint>

// The cores this process may run on: its CPU affinity mask, or the hardware count.
unsigned defaultThreadCount();

// Blocks until counter (read with acquire) is at least target.
void waitForCount(const std::atomic<uint32_t>& counter, uint32_t target);

// Stores value (release) and wakes the threads waiting on counter.
void publishCount(std::atomic<uint32_t>& counter, uint32_t value);
