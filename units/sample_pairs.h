// Two values side by side in one register, for loops whose lanes are independent: two
// samples of a row, or two delay lines. Each lane is computed exactly as the value alone
// would be (the same operations in the same order, rounded to float32 at the same steps):
// a pair only halves the instructions. The vector types are the compiler's own, so every
// target builds them, with its vector unit where it has one.
#pragma once

#include <cstdint>
#include <cstring>

typedef double DoublePair __attribute__((vector_size(16)));
typedef float FloatPair __attribute__((vector_size(8)));
// Four values side by side: the lanes of the loops built for CPUs with AVX2
// (units/vector_path.h), which only those files' code uses.
typedef double DoubleQuad __attribute__((vector_size(32)));
typedef float FloatQuad __attribute__((vector_size(16)));

// The vector types of a loop that runs Lanes values side by side.
template <int Lanes>
struct VectorLanes;
template <>
struct VectorLanes<2> {
    using Doubles = DoublePair;
    using Floats = FloatPair;
};
template <>
struct VectorLanes<4> {
    using Doubles = DoubleQuad;
    using Floats = FloatQuad;
};

inline DoublePair both(double value) { return DoublePair{value, value}; }

// Lanes values of a row from `values` on, and back. Rows hold no particular alignment: a run
// may start at any sample.
template <typename Doubles>
[[gnu::always_inline]] inline Doubles loadLanes(const double* values) {
    Doubles lanes;
    std::memcpy(&lanes, values, sizeof lanes);
    return lanes;
}
template <typename Doubles>
[[gnu::always_inline]] inline void storeLanes(double* values, Doubles lanes) {
    std::memcpy(values, &lanes, sizeof lanes);
}

inline DoublePair loadPair(const double* values) { return loadLanes<DoublePair>(values); }
inline void storePair(double* values, DoublePair pair) { storeLanes(values, pair); }

inline void storePair(float* values, FloatPair pair) { std::memcpy(values, &pair, sizeof pair); }

inline FloatPair toFloats(DoublePair pair) { return __builtin_convertvector(pair, FloatPair); }

// Samples [first, end) two at a time, pair(j) for samples j and j + 1, and one(j) for a last
// one left over.
template <typename Pair, typename One>
[[gnu::always_inline]] inline void inPairs(uint32_t first, uint32_t end, Pair pair, One one) {
    uint32_t j = first;
    for (; j + 1 < end; j += 2) pair(j);
    if (j < end) one(j);
}
