// The note memo's plan: which units of a chain it may replay, what a kept segment stands
// for, and how the memo's memory is shared among the chains. All of it from the song data
// and the render's plan, before the render starts; the memo itself (store, eviction, replay)
// is engine/memo_cache.h.
//
// A note segment runs from an instrument's note-on to its next note-on (or the end of the
// render). The note-on clears every slot of the record, so the first units of a chain, up
// to the first one that takes outside input (a Delay's lines, another chain's writes, the
// shared noise, ...), compute over the segment a pure function of three things: the note,
// the tick of the segment's first release, and the segment's length. The memo renders each
// such segment once, keeps what the rest of the chain reads of it (the stack rows where the
// prefix ends, the values its Stores feed to later units, the sample at which the first
// Envelope ends the note) and copies that for every later segment of the same kind. The
// copy holds the very bits the units computed, so the render is the same with or without it.
//
// Its memory is bounded: each chain has a share of a fixed number of bytes, and when a new
// segment does not fit, the memo drops the kept segment needed furthest in the future (the
// song says when each is needed), or does not keep the new one if that is needed later still.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/blocks/fast_paths.h"
#include "engine/blocks/render_plan.h"
#include "engine/engine.h"
#include "engine/sequencer.h"


// Doubles in one chunk of a memo's pool: 32 KB.
constexpr uint32_t kMemoChunkValues = 4096;
// Values kept per sample at most: the stack rows where the prefix ends, the feeds and the
// waveform of the unit after it (ChainFastPaths::memoWaveform).
constexpr int kMaxMemoValues = kSignalStackDepth + kMaxFeeds + 1;

// How many units at the start of the record's chain give a pure function of the note
// segment, derived from the song data and the unit table, and end where the memo can end
// (memoPrefixCanEndAt); 0 when none can be replayed (the global chain, or a prefix that
// would end among the units that run sample by sample).
int noteMemoUnits(const Engine& engine, const RenderPlan& plan, int record);

// Whether the record's memo prefix may end after its first `units` units, the units after
// them running over blocks as steps of their own (the notes stages, ChainFastPaths): they
// take at least the units that run sample by sample, split no early group and leave none
// after them that would run over rows they fill, no unit outside them writes into them, and
// the memo can keep what the units after them read.
bool memoPrefixCanEndAt(const Engine& engine, const RenderPlan& plan, int record, int units);

// What a kept segment stands for: its note, the frames to its first release (kNoRelease:
// none), its length, and the first frame the voice is silent in (kNoRelease: never).
struct MemoKey {
    uint8_t note = 0;
    uint32_t releaseFrames = kNoRelease;
    uint32_t frames = 0;
    uint32_t silentFrom = 0;
};

// The key a segment would give, with a release assumed to end the note before the end.
MemoKey keyOf(const NoteSegment& segment);

// Whether what was kept of a segment holds the first frames of another: the same note and
// the same first release, and either enough frames or the voice silent before they end (from
// then on nothing changes); or a segment without a release that ends before the key's one.
bool serves(const MemoKey& key, const NoteSegment& segment);

// The next segment after `after` that the key would serve, or kNeverNeeded; the last segment
// of the render is always rendered (it leaves the record as the render ends).
constexpr int kNeverNeeded = INT_MAX;
int nextUse(const std::vector<NoteSegment>& segments, const MemoKey& key, int after);

// The stack rows where the chain's prefix ends, and the prefix's Stores (unit indexes) whose
// cells a later unit reads through its feed: the values the memo keeps a sample.
int memoRows(const Engine& engine, const ChainPlan& chain, const ChainFastPaths& fast);
std::vector<int> memoFeedWriters(const RenderPlan& plan, const FastPaths& fast, int record);

// How the memo's bytes are shared among the chains: by what each prefix costs to run, and at
// most what the chain could use at once (estimated from the song's segments).
struct NoteMemoShares {
    size_t bytes[kVoiceCount] = {};
};

NoteMemoShares shareNoteMemoBytes(const Engine& engine, const RenderPlan& plan, const FastPaths& fast,
                                  uint32_t frames, size_t bytes);
