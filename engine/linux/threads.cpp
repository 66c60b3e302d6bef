/*
 * Caps the hardware thread count at the CPUs the calling thread may run on, never below one.
 */
#include "engine/threads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

unsigned defaultThreadCount() {
    // hardware_concurrency returns 0 when the count is unknown.
    unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        hardware = std::min<unsigned>(hardware, std::max(1, CPU_COUNT(&allowed)));
    }
    return hardware;
}
