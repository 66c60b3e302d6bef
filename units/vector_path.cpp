/*
 * Settles which vector path runs, testing the build at compile time and the CPU at run time.
 */
#include "units/vector_path.h"

bool vectorPathRuns(VectorPath path) {
    switch (path) {
        case VectorPath::kPortable: return true;
        case VectorPath::kAvx2:
#if PELLOQUIN_AVX2_PATH
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    // Reached only by a value outside the enumerators, which counts as not runnable.
    return false;
}

VectorPath vectorPathFor(std::optional<VectorPath> asked) {
    if (asked && vectorPathRuns(*asked)) return *asked;
    return vectorPathRuns(VectorPath::kAvx2) ? VectorPath::kAvx2 : VectorPath::kPortable;
}
