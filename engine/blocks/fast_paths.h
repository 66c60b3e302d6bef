// The fast paths of a render over blocks: shapes of the song data that the plan recognises
// and that only make the render faster. The render is correct without any of them (the
// ties, engine/blocks/render_plan.h, are all it needs); each is a rule over the data, found by
// a small function of its own (fast_paths.cpp), and each can be switched off
// (RenderOptions::fastPaths), which leaves the units it covers to run the plain way:
//
// - the lead loop: an instrument whose only sample-major unit is its first, of a kind with a
//   loop of its own for that (the Envelope), runs it from one tick start to the next in that
//   loop; the gain loop: the same, where the other sample-major unit is a Store right behind
//   it of its output into its own gain field;
// - the note memo's prefix (engine/blocks/memo_plan.h): the first units of a chain whose
//   results over a note segment are a pure function of the segment, replayed from what was
//   kept of an earlier one (switched off by RenderOptions::noteMemoBytes = 0); and the memo's
//   waveform: the unit right after the prefix, where its kind computes a waveform before its
//   gain, draws no noise and nothing feeds it but its gain, has that waveform kept and
//   replayed too, and over the block only applies its gain;
// - the notes stages: with more than one thread, a memo prefix whose notes step would cost
//   more than an even share of the work (by the first schedule's costs) cut at the latest
//   unit where it fits and the memo can end (memoPrefixCanEndAt): the memo keeps its rows
//   there, and the units after it run over blocks as steps of their own;
// - same-value Stores: Stores in a row (nothing but cell writers between them) of the same
//   value from the same top, whose readers run over blocks: the first writes the feed they
//   all read, the others write nothing;
// - twins: two units in a row of a kind that computes a waveform before its gain, with the
//   same bytes, that draw no noise and are fed alike in everything but their gains: the
//   second takes the first's waveform;
// - stereo pairs: two units of a kind that runs two rows in one loop, with bytes that allow
//   it (for the Delay: as many lines each), each followed by a Swap: the first runs both in
//   one loop, the Swaps, which cancel out, are not run; and, in the global chain, the pair's
//   halves as two steps side by side, where the schedule cuts that chain in three or more;
// - shared sums: two units of a chain that read the mix, with nothing between them that
//   reaches the second's rows: the first sums both in one pass;
// - chain pairs: two instruments' block-run units of the kinds that run two in one loop, the
//   same kinds in the same order, paired one by one: a step runs each pair in one loop where
//   the schedule gives both parts to one worker;
// - the mix on the way: where the global chain reads the mix, the sums of the instruments'
//   OutputBlocks are formed by steps of their own, one per instrument that writes its
//   OutputBlock, in record order, each adding its instrument's to the sums of those before
//   it (the same additions in the same order); the global chain only takes them. A record
//   that writes no OutputBlock adds its zeros, which leave a sum as it is (a sum that starts
//   from 0.0 is never -0.0), and gets no step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/blocks/render_plan.h"
#include "engine/engine.h"
#include "engine/render_options.h"

// Two units that one of them runs together, by index into Engine::units.
struct UnitPair {
    int first;
    int second;

    bool operator==(const UnitPair&) const = default;
};

// What the fast paths change in how one chain runs, by index into Engine::units.
struct ChainFastPaths {
    // The note memo's prefix: the first units, from the note handling on, that it may replay;
    // 0 when it replays none. They run in one step with the note handling.
    int memoUnits = 0;
    // The unit right after the prefix whose waveform the memo keeps too, or -1.
    int memoWaveform = -1;
    bool leadLoop = false;
    bool gainLoop = false;
    // The end of the units that run with the note handling: the sample-major ones, or the
    // memo's prefix where that is longer; and whether the chain's early units lie inside it.
    int leadEnd = 0;
    bool earlyInMemo = false;

    // A memo prefix of `units` units, and the lead's end and early units that follow from it.
    void setMemoUnits(const ChainPlan& chain, int units) {
        memoUnits = units;
        leadEnd = chain.begin + std::max(chain.sampleMajorUnits, units);
        earlyInMemo = chain.earlyBegin() < chain.earlyEnd() && chain.earlyEnd() <= leadEnd;
    }
};

struct FastPaths {
    ChainFastPaths chains[kVoiceCount];
    // The first of same-value Stores and each later one, whose reader takes the first's feed.
    std::vector<UnitPair> sameValueStores;
    std::vector<UnitPair> twins;         // the second takes the first's waveform
    std::vector<UnitPair> stereoDelays;  // the first runs both
    std::vector<UnitPair> sharedSums;    // the first sums both
    // One of each instrument, in chain order; a record pairs with one other at most.
    std::vector<UnitPair> chainPairs;
    // Whether the schedule may run the global chain's stereo pair as two steps side by side.
    bool delayHalves = false;
    // The instruments whose OutputBlocks are added to the mix on the way, in record order;
    // empty where the global chain sums the mix itself.
    std::vector<int> mixAdders;

    // The unit whose feed arrays carry a writer's values: the writer, or the first of its
    // same-value Stores.
    int feedSource(int writer) const;
    // The units whose work an earlier unit of their chain does: they are not run.
    std::vector<bool> runByPartner(size_t units) const;
};

// The fast paths the ties allow and the options switch on.
FastPaths findFastPaths(const Engine& engine, const RenderPlan& plan, const RenderOptions& options);
