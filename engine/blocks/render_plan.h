// How the render may reorder the work of a sample without changing a single bit.
//
// Chains interact only through what the song data shows: the one noise generator (its
// draw order), GlobalStore writes into other records, and Accumulate reading every
// instrument's OutputBlock. Chains tied by the first two form a group; groups are
// independent of one another and run on separate threads, and the global chain follows
// them over each block.
//
// Within a chain, a unit depends on its own state, on what the units before it left on the
// stack, and on the cells that Stores write. A Store that writes backwards, into a unit that
// has already run in the sample, is seen there one sample later. When the value it stores
// depends within the sample on that unit, the two form a loop that only runs one sample at
// a time: units through such a Store (and at least the first unit, whose Envelope ends the
// note) run so, together with the note handling. Every other unit runs over a whole block of
// samples, given each sample's note and the values written for it (feeds). A group whose
// Stores write backwards without a loop (an Envelope stored into the pitch of the
// Oscillators before it) runs over the block first, and the units it writes into then read
// each sample's value one sample late. Noise for the units over blocks is drawn ahead, per
// block, in the order the chains would draw it.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/blocks/chain_plan.h"
#include "engine/engine.h"

struct RenderPlan {
    std::vector<std::vector<int>> groups;      // instrument records, each group in record order
    std::vector<std::vector<int>> blockOrder;  // per group: writers before the records they feed
    ChainPlan chains[kVoiceCount];
    std::vector<FeedLink> feeds;  // in the order of their writers' chains and units
    // Twin Oscillators among the units that run over blocks: the second takes the first's
    // waveform (the schedule keeps the two in one step).
    std::vector<UnitPair> twins;
    // Delay, Swap, Delay, Swap: the first Delay runs both, the Swaps need not run.
    std::vector<UnitPair> stereoDelays;
    // Two Accumulates of a chain: the first sums both pairs in one pass over the mix.
    std::vector<UnitPair> sharedSums;
    // Units of two instruments, one of each, of a kind whose two units can run in one loop
    // (UnitKind::runTogether): all such block-run units of the two chains, which are of the
    // same kinds in the same order, the first of one with the first of the other, and so on;
    // in chain order. A step may run them together where the schedule gives both chains'
    // parts to one worker (engine/schedule.h). A record pairs with one other at most.
    std::vector<UnitPair> chainPairs;
    // True when the song ties chains in a way blocks cannot follow (the global chain to an
    // instrument, a GlobalStore into the units that run sample by sample, ...): then the
    // plain sample loop renders it, and the plan holds no groups.
    bool lockstep = false;

    // The units whose work an earlier unit of their chain does: they are not run.
    std::vector<bool> runByPartner(size_t units) const;
};

// The plan of the song in the engine; with memo false, the note memo replays nothing.
RenderPlan planRender(const Engine& engine, bool memo = true);
