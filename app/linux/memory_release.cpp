#include "app/memory_release.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

char* releasePages(char* begin, char* end) {
    static const uintptr_t pageBytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + pageBytes - 1) / pageBytes * pageBytes;
    uintptr_t last = reinterpret_cast<uintptr_t>(end) / pageBytes * pageBytes;
    // Private memory given back is zero when touched again. A refusal only keeps the memory.
    if (last > first) static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED));
    return std::max(begin, reinterpret_cast<char*>(last));
}
