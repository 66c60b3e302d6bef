// Accumulate: the sum of the main or the aux pairs of the eleven instruments, as a pair.
#include <cstring>

#include "units/sample_pairs.h"
#include "units/units.h"

namespace {

// An OutputBlock's four cells, and the four widened.
typedef float BlockCells __attribute__((vector_size(16)));
typedef double WideCells __attribute__((vector_size(32)));

// One sample's two sums, left and right side by side in each pair.
struct MixSums {
    DoublePair aux;
    DoublePair main;
};

static_assert(sizeof(MixSums) == kMixSumValues * sizeof(double));

// One record's OutputBlock added to a sample's sums: one load for both pairs.
[[gnu::always_inline]] inline void addRecord(MixSums& sums, const OutputBlock& record) {
    BlockCells cells;
    std::memcpy(&cells, &record, sizeof cells);
    WideCells wide = __builtin_convertvector(cells, WideCells);
    sums.aux += __builtin_shufflevector(wide, wide, 0, 1);
    sums.main += __builtin_shufflevector(wide, wide, 2, 3);
}

// Each sample's sums are formed in record order, 0.0 + record 0 + record 1 + ... + record 10,
// as in a run of one sample. They stay in registers over the eleven records, so each
// OutputBlock is read once, as one load, for both pairs; the eleven-deep chain of adds of one
// sample overlaps with those of the next.
[[gnu::always_inline]] inline MixSums mixSums(const OutputBlock* const* records, uint32_t j) {
    MixSums sums{both(0.0), both(0.0)};
#pragma GCC unroll 11
    for (int i = 0; i < kInstrumentCount; ++i) addRecord(sums, records[i][j]);
    return sums;
}

// The rows an Accumulate pushes its pair to: left on top, right below.
struct SummedRows {
    double* left;
    double* right;
    bool main;

    void put(uint32_t j, const MixSums& sums) const {
        DoublePair pair = main ? sums.main : sums.aux;
        left[j] = pair[0];
        right[j] = pair[1];
    }
};

SummedRows summedRows(const UnitRun& run, const PreparedUnit& unit) {
    return {run.stack.row(unit.stackDepth + 1), run.stack.row(unit.stackDepth),
            unit.raw[0] == kSelectMain};
}

}  // namespace

// A later Accumulate of the chain that this one serves too (alsoSums) is not run: the mix of
// a block is larger than the caches close to the core, and reading it once for both halves
// what the two wait on.
void runAccumulate(const UnitRun& run) {
    SummedRows own = summedRows(run, run.unit);
    if (const double* given = run.wiring.fast.summedMix[run.set]) {
        // Summed on the way (addToRunningMix): only to be put on the stack.
        const MixSums* sums = reinterpret_cast<const MixSums*>(given);
        for (uint32_t j = run.first; j < run.end; ++j) own.put(j, sums[j]);
        if (run.wiring.fast.alsoSums) {
            SummedRows also = summedRows(run, *run.wiring.fast.alsoSums);
            for (uint32_t j = run.first; j < run.end; ++j) also.put(j, sums[j]);
        }
        return;
    }
    const OutputBlock* records[kInstrumentCount];
    for (int i = 0; i < kInstrumentCount; ++i) records[i] = &run.mix.at(i, 0);
    if (run.wiring.fast.alsoSums) {
        SummedRows also = summedRows(run, *run.wiring.fast.alsoSums);
        for (uint32_t j = run.first; j < run.end; ++j) {
            MixSums sums = mixSums(records, j);
            own.put(j, sums);
            also.put(j, sums);
        }
    } else {
        for (uint32_t j = run.first; j < run.end; ++j) own.put(j, mixSums(records, j));
    }
}

void addToRunningMix(double* sums, const OutputBlock* outputs, uint32_t count, bool firstRecord) {
    MixSums* running = reinterpret_cast<MixSums*>(sums);
    for (uint32_t j = 0; j < count; ++j) {
        // The first record's sums start from 0.0, as the sum of one sample does (0.0 + -0.0 is
        // 0.0).
        MixSums next = firstRecord ? MixSums{both(0.0), both(0.0)} : running[j];
        addRecord(next, outputs[j]);
        running[j] = next;
    }
}
