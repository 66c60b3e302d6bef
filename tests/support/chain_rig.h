// Running one unit, or one chain, for one sample the way the plain sample loop does, with
// the instruments' OutputBlocks taken from a mix of the test's own instead of the records.
#pragma once

#include "engine/engine.h"

// The stack of one chain at one sample.
struct SignalStack {
    double values[kSignalStackDepth];
    int depth = 0;  // after the last unit run: the depth it left
};

// Runs one unit for one sample on a plain stack; stack.depth becomes what the unit left. Its
// Accumulate reads the instruments' OutputBlocks from mix.
void runUnitOnStack(Engine& engine, int record, PreparedUnit& unit, SignalStack& stack, const MixView& mix);

// Runs the chain of a record once, as runChain does, its Accumulate units reading mix.
void runChainWithMix(Engine& engine, int record, const MixView& mix);
