// Accumulate: the sum of the main or the aux pairs of the eleven instruments, as a pair.
#include "units/units.h"

namespace {

// Where an Accumulate's pair goes: the rows it pushes, and the cells it sums.
struct SummedPair {
    double* left;
    double* right;
    Cell OutputBlock::*leftCell;
    Cell OutputBlock::*rightCell;
};

SummedPair summedPair(const UnitRun& run, const PreparedUnit& unit) {
    bool main = unit.raw[0] == kSelectMain;
    return {run.stack.row(unit.stackDepth + 1), run.stack.row(unit.stackDepth),
            main ? &OutputBlock::mainLeft : &OutputBlock::auxLeft,
            main ? &OutputBlock::mainRight : &OutputBlock::auxRight};
}

void clearRows(const SummedPair& pair, uint32_t first, uint32_t end) {
    for (uint32_t j = first; j < end; ++j) {
        pair.left[j] = 0.0;
        pair.right[j] = 0.0;
    }
}

// Each sample's sums are formed in record order, 0.0 + record 0 + record 1 + ... + record 10,
// as in a run of one sample; going record by record over the block lets the sums of
// neighbouring samples be formed side by side instead of one eleven-deep chain at a time.
// With a second pair (Both), each OutputBlock is read once for the two.
template <bool Both>
void sumPairs(const UnitRun& run, const SummedPair& a, const SummedPair& b) {
    double* __restrict aLeft = a.left;
    double* __restrict aRight = a.right;
    double* __restrict bLeft = b.left;
    double* __restrict bRight = b.right;
    clearRows(a, run.first, run.end);
    if (Both) clearRows(b, run.first, run.end);
    for (int i = 0; i < kInstrumentCount; ++i) {
        for (uint32_t j = run.first; j < run.end; ++j) {
            const OutputBlock& block = run.mix.at(i, j);
            aLeft[j] += (block.*a.leftCell).f();
            aRight[j] += (block.*a.rightCell).f();
            if (Both) {
                bLeft[j] += (block.*b.leftCell).f();
                bRight[j] += (block.*b.rightCell).f();
            }
        }
    }
}

}  // namespace

// A later Accumulate of the chain that this one serves too (alsoSums) is not run: the mix of
// a block is larger than the caches close to the core, and reading it once for both halves
// what the two wait on.
void runAccumulate(const UnitRun& run) {
    SummedPair own = summedPair(run, run.unit);
    if (run.unit.alsoSums) {
        sumPairs<true>(run, own, summedPair(run, *run.unit.alsoSums));
    } else {
        sumPairs<false>(run, own, own);
    }
}
