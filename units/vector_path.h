// The builds of the units' vector loops that a render can run: the portable one, whose lanes
// every target has (two doubles a vector: SSE2 on x86-64), and, on x86-64 Linux, one for CPUs
// with AVX2 (four delay lines a vector). Each computes every lane exactly as the plain loop
// computes the value alone, so each gives the same bytes. Which one a render runs is chosen
// once, here, from the CPU and what the render asks for; the program of a block render hands
// it to every unit's wiring.
#pragma once

#include <cstdint>
#include <optional>

enum class VectorPath : uint8_t { kPortable, kAvx2 };

#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32) && defined(__GNUC__)
// Not on Windows: its 64-bit ABI aligns the stack to 16 bytes, and MinGW's GCC spills
// 32-byte registers there with instructions that need 32.
#define PELLOQUIN_AVX2_PATH 1
#else
#define PELLOQUIN_AVX2_PATH 0
#endif

inline const char* vectorPathName(VectorPath path) {
    return path == VectorPath::kAvx2 ? "AVX2" : "portable";
}

// Whether this build has the path and this CPU runs it.
bool vectorPathRuns(VectorPath path);

// The path asked for where it runs here; unset, or one that does not run here: the fastest
// that does.
VectorPath vectorPathFor(std::optional<VectorPath> asked);
