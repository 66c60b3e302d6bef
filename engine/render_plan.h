// How the render may reorder the work of a sample without changing a single bit.
//
// Chains interact only through what the song data shows: the one noise generator (its
// draw order), GlobalStore writes into other records, and Accumulate reading every
// instrument's OutputBlock. Chains tied by the first two form a group; groups are
// independent of one another and run on separate threads, and the global chain follows
// them over each block.
//
// Within a chain, a unit depends on its own state, on what the units before it left on the
// stack, and on the cells that Stores write. Units up to the last one that a Store feeds
// backwards (or the first unit, whose Envelope ends the note) run one sample at a time,
// together with the note handling; every later unit runs over a whole block of samples,
// given each sample's note and the values written for it (feeds). Noise for such units is
// drawn ahead, per block, in the order the chains would draw it.
#pragma once

#include <utility>
#include <vector>

#include "engine/engine.h"

struct RenderPlan {
    std::vector<std::vector<int>> groups;      // instrument records, each group in record order
    std::vector<std::vector<int>> blockOrder;  // per group: writers before the records they feed
    int sampleMajorUnits[kVoiceCount] = {};    // per chain: units run one sample at a time
    int memoUnits[kVoiceCount] = {};           // per chain: units the note memo may replay
    // Every feed, by unit index into Engine::units: (writer, reader).
    std::vector<std::pair<int, int>> unitFeeds;
    // True when the song ties chains in a way blocks cannot follow (the global chain to an
    // instrument, a GlobalStore into the units that run sample by sample, ...): then the
    // plain sample loop renders it, and the plan holds no groups.
    bool lockstep = false;
};

RenderPlan planRender(const Engine& engine);

// Sets the engine's units up for a plan that runs blocks: feeds, noise arrays, slot clearing.
void prepareBlocks(Engine& engine, const RenderPlan& plan);
