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

inline DoublePair both(double value) { return DoublePair{value, value}; }

// Rows hold no particular alignment: a run may start at any sample.
inline DoublePair loadPair(const double* values) {
    DoublePair pair;
    std::memcpy(&pair, values, sizeof pair);
    return pair;
}

inline void storePair(double* values, DoublePair pair) { std::memcpy(values, &pair, sizeof pair); }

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
