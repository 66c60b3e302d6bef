// What the block runner needs of the platform: how many cores the process may use, and a
// count that one thread raises and others wait on, each for a target of its own. The waits
// themselves are common to every platform (engine/waits.cpp); a platform gives the cores and
// the sleep on a word until it changes: engine/linux/, engine/windows/, engine/web/, chosen by
// the build.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

// The cores this process may run on: its CPU affinity mask, or the hardware count.
unsigned defaultThreadCount();

// The threads a render asks for when asked for `asked` (0: every core it may run on).
inline unsigned threadsAskedFor(unsigned asked) { return asked ? asked : std::max(1u, defaultThreadCount()); }

// Blocks until counter (read with acquire) is at least target. It first keeps looking for up
// to `spin`, for a wait that is usually over sooner than a sleep and a wake-up take; then it
// sleeps. Whether it slept.
bool waitForCount(const std::atomic<uint32_t>& counter, uint32_t target,
                  std::chrono::nanoseconds spin = std::chrono::nanoseconds{0});

// Tells the core that the thread is spinning on a value another thread will change.
void cpuPause();

// Stores value (release) and wakes the threads asleep on counter, but only when value reaches
// the lowest target any of them sleeps for: a count raised while nobody sleeps, or while
// every sleeper waits for more, makes no system call and wakes nobody.
void publishCount(std::atomic<uint32_t>& counter, uint32_t value);

// The platform's part: sleep while word holds `seen` (it may also return for no reason), and
// wake every thread asleep on word.
void sleepWhileUnchanged(const std::atomic<uint32_t>& word, uint32_t seen);
void wakeAllOn(std::atomic<uint32_t>& word);
