// The note memo's cache: the segments it keeps of one chain, what it drops when its memory is
// full, and their replay. What it may keep and how much memory it has are its plan
// (engine/blocks/memo_plan.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/blocks/block_program.h"
#include "engine/blocks/memo_plan.h"
#include "engine/blocks/render_profile.h"

// A kept segment: its key, and its values in chunks of the memo's pool.
struct MemoEntry : MemoKey {
    bool kept = false;  // complete and usable
    uint32_t storedFrames = 0;  // samples in the chunks; from there on, `tail`
    int firstChunk = -1;
    int lastChunk = -1;
    double tail[kMaxMemoValues] = {};
};

// One chain's memo: what it keeps of which segment, and where the render stands.
struct NoteMemo {
    int record = 0;
    int rows = 0;  // stack rows where the prefix ends
    // The wiring of the prefix's Stores whose cells a later unit reads, through its feed.
    std::vector<const UnitWiring*> feedWriters;
    // The wiring of the unit after the prefix whose waveform it keeps too
    // (ChainFastPaths::memoWaveform), or null.
    const UnitWiring* waveform = nullptr;
    std::vector<NoteSegment> segments;

    // The pool: chunks of kMemoChunkValues doubles, each holding samplesPerChunk samples of
    // every value (value v of sample s at v * samplesPerChunk + s).
    std::unique_ptr<double[]> pool;
    std::vector<int> nextChunk;  // per chunk: the next of its entry, or of the free list
    int freeChunk = -1;
    int chunksInUse = 0;
    uint32_t samplesPerChunk = 0;
    std::vector<MemoEntry> entries;  // at most one per key (note and release)

    // Where the render stands: the segment of the current frame (-1 before the first), and
    // the entry it replays or the one it is recording into (-1: none).
    int segment = -1;
    int replaying = -1;
    int recording = -1;
    uint32_t offset = 0;  // into the current segment
    int chunk = -1;       // of the entry at `offset`
    int recordingNeed = 0;  // the segment that will next use the recording

    NoteMemoCounts counts;
};

using NoteMemoPtr = std::unique_ptr<NoteMemo>;

// A memo for the record's chain over the first `frames` frames, within `bytes`; null when
// the chain has no memo prefix (ChainFastPaths::memoUnits) or the bytes hold no chunk. Made
// before the render starts: the memo allocates nothing while it runs.
NoteMemoPtr makeNoteMemo(const BlockProgram& program, int record, uint32_t frames, size_t bytes);

// The block data of the chain that the memo fills or keeps: the stack rows, each sample's
// header, and which set of block data (for the feeds) the block uses.
struct MemoBlock {
    StackRows stack;
    VoiceHeader* header;
    int set;
};

// The next frames of the render that go one way: from `frame` up to at most `limit`, all
// replayed from the memo, or all rendered by the units (and maybe kept).
struct MemoPiece {
    uint32_t frames;
    bool replayed;
};

MemoPiece nextMemoPiece(NoteMemo& memo, uint32_t frame, uint32_t limit);

// Where the segment being replayed fell silent when it was kept: samples from its note-on,
// kNoRelease for never.
uint32_t replaySilentFrom(const NoteMemo& memo);

// A replayed piece: the block's samples [begin, end) filled with what the memo kept (the
// note handling, its NoteCodes and headers, is the notes step's, as the sequencer has it).
void replayMemoPiece(NoteMemo& memo, const MemoBlock& block, uint32_t begin, uint32_t end);

// A rendered piece, after the prefix's units have run over samples [begin, end): the memo
// keeps what it needs of it.
void keepMemoPiece(NoteMemo& memo, const MemoBlock& block, uint32_t begin, uint32_t end);

NoteMemoCounts noteMemoCounts(const NoteMemo& memo);

