// StackOp: rearranges or combines values on the SignalStack, or pushes the note number.
#include <utility>

#include "units/sample_pairs.h"
#include "units/stack_op.h"
#include "units/units.h"

StackEffect stackOpEffect(uint8_t operation) {
    switch (operation) {
        case kStackPop: return {1, -1};
        case kStackAddPop: return {2, -1};
        case kStackMulPop: return {2, -1};
        case kStackDup: return {1, +1};
        case kStackSwap: return {2, 0};
        case kStackAdd: return {2, 0};
        case kStackMul: return {2, 0};
        case kStackAddPair: return {4, -2};
        default: return {0, +1};  // PushNote
    }
}

namespace {

// row[j] = op(row[j], other[j]) over samples [first, end), two at a time: each lane is the
// one sample's sum or product.
template <typename Op>
[[gnu::always_inline]] inline void combineInto(double* __restrict row, const double* __restrict other,
                                               const UnitRun& run, Op op) {
    inPairs(
        run.first, run.end, [&](uint32_t j) { storePair(row + j, op(loadPair(row + j), loadPair(other + j))); },
        [&](uint32_t j) { row[j] = op(row[j], other[j]); });
}

void copyRow(double* __restrict row, const double* __restrict other, const UnitRun& run) {
    inPairs(
        run.first, run.end, [&](uint32_t j) { storePair(row + j, loadPair(other + j)); },
        [&](uint32_t j) { row[j] = other[j]; });
}

void swapRows(double* __restrict row, double* __restrict other, const UnitRun& run) {
    inPairs(
        run.first, run.end,
        [&](uint32_t j) {
            DoublePair kept = loadPair(row + j);
            storePair(row + j, loadPair(other + j));
            storePair(other + j, kept);
        },
        [&](uint32_t j) { std::swap(row[j], other[j]); });
}

auto plus = [](auto a, auto b) { return a + b; };
auto times = [](auto a, auto b) { return a * b; };

}  // namespace

void runStackOp(const UnitRun& run) {
    // x1 is the top, x2 the value below it, then x3 and x4.
    int x1 = run.unit.stackDepth - 1;
    int x2 = x1 - 1;
    auto row = [&](int depth) { return run.stack.row(depth); };
    switch (run.unit.raw[0]) {
        case kStackPop:
            break;
        case kStackAddPop: combineInto(row(x2), row(x1), run, plus); break;
        case kStackMulPop: combineInto(row(x2), row(x1), run, times); break;
        case kStackDup: copyRow(row(x1 + 1), row(x1), run); break;
        case kStackSwap: swapRows(row(x1), row(x2), run); break;
        case kStackAdd: combineInto(row(x1), row(x2), run, plus); break;
        case kStackMul: combineInto(row(x1), row(x2), run, times); break;
        case kStackAddPair:
            // (x1, x2) and (x3, x4) are stereo pairs, left on top: x3 + x1 on top, x4 + x2 below.
            combineInto(row(x2 - 1), row(x1), run, plus);
            combineInto(row(x2 - 2), row(x2), run, plus);
            break;
        default:  // PushNote: the note number as a control value
            for (uint32_t j = run.first; j < run.end; ++j) row(x1 + 1)[j] = run.header[j].note * 0.0078125;
            break;
    }
}
