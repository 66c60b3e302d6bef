// How the render may reorder the work of a sample without changing a single bit: the ties the
// song data imposes, which any reordering must respect. The shapes that only make the render
// faster, each switchable, are a value of their own (engine/blocks/fast_paths.h).
//
// Chains interact only through what the song data shows: the one noise generator (its
// draw order), writes into other records (a GlobalStore's), and the units that read every
// instrument's OutputBlock (the global chain's Accumulates). Chains tied by the first two form
// a group; groups are independent of one another and run on separate threads, and the global
// chain follows them over each block.
//
// Within a chain, a unit depends on its own state, on what the units before it left on the
// stack, and on the cells that Stores write. A Store that writes backwards, into a unit that
// has already run in the sample, is seen there one sample later. When the value it stores
// depends within the sample on that unit, the two form a loop that only runs one sample at
// a time: units through such a Store (and at least the first unit, whose state ends the
// note) run so, together with the note handling. Every other unit runs over a whole block of
// samples, given each sample's note and the values written for it (feeds). A group whose
// Stores write backwards without a loop (an Envelope stored into the pitch of the
// Oscillators before it) runs over the block first, and the units it writes into then read
// each sample's value one sample late. Noise for the units over blocks is drawn ahead, per
// block, in the order the chains would draw it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/engine.h"

// Units of a chain by slot, [begin, end).
struct UnitSpan {
    int begin = 0;
    int end = 0;

    bool operator==(const UnitSpan&) const = default;
};

// How one chain runs, by index into Engine::units where not said otherwise.
struct ChainPlan {
    int begin = 0;  // the chain's units, [begin, end)
    int end = 0;
    // "Sample-major" units run one sample at a time, together with the note handling; the
    // rest, from blockBegin() on, run over whole blocks. All of them in a plain sample loop.
    int sampleMajorUnits = 0;
    // Block-run units that run over the block before the others, right after the
    // sample-major ones, because units before them read what they store one sample late
    // (by slot). Mostly empty.
    UnitSpan earlyUnits;

    int length() const { return end - begin; }
    int blockBegin() const { return begin + sampleMajorUnits; }
    int earlyBegin() const { return earlyUnits.begin < earlyUnits.end ? begin + earlyUnits.begin : end; }
    int earlyEnd() const { return earlyUnits.begin < earlyUnits.end ? begin + earlyUnits.end : end; }
    bool runsEarly(int unit) const { return unit >= earlyBegin() && unit < earlyEnd(); }
    // The slots a note-on clears: all but those of the units that run over blocks, which
    // clear their own.
    uint32_t clearedAtNoteOn() const;
};

// A cell written by one unit and read by a unit that runs over blocks, later in the sample
// (lag 0) or in the next one (lag 1): the reader needs the value of every sample.
struct FeedLink {
    int writer;  // unit indexes
    int reader;
    int field;
    int lag;
    bool flagged;  // the writer may skip samples (it writes only while its voice sounds)
};

struct RenderPlan {
    std::vector<std::vector<int>> groups;      // instrument records, each group in record order
    std::vector<std::vector<int>> blockOrder;  // per group: writers before the records they feed
    ChainPlan chains[kVoiceCount];
    std::vector<FeedLink> feeds;  // in the order of their writers' chains and units
    // True when the song ties chains in a way blocks cannot follow (the global chain to an
    // instrument, a write into the units that run sample by sample, ...): then the plain
    // sample loop renders it, and the plan holds no groups.
    bool lockstep = false;
};

// The ties of the song in the engine.
RenderPlan planRender(const Engine& engine);
