// The note-segment memo: repeated notes rendered once.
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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/sequencer.h"

// The memo's memory for the whole render, shared among the chains it serves: enough for the
// tune's chains to keep every segment they can replay (they use 28 MB of it).
constexpr size_t kNoteMemoBytes = size_t{32} << 20;

// How many units at the start of the record's chain give a pure function of the note
// segment, derived from the song data and the unit table; 0 when none can be replayed (the
// global chain, or a prefix that would end among the units that run sample by sample).
int noteMemoUnits(const Engine& engine, int record, int sampleMajorUnits);

// What one chain's memo did over a render.
struct NoteMemoCounts {
    uint32_t segments = 0;  // note segments met
    uint32_t replayedSegments = 0;
    uint64_t frames = 0;  // frames in those segments
    uint64_t replayedFrames = 0;
    uint32_t evictions = 0;  // kept segments dropped for a new one
    size_t peakBytes = 0;    // of kept segments at once
};

// Doubles in one chunk of a memo's pool: 32 KB.
constexpr uint32_t kMemoChunkValues = 4096;
// Values kept per sample at most: the stack rows where the prefix ends and the feeds.
constexpr int kMaxMemoValues = kSignalStackDepth + kMaxFeeds;

// A kept segment: its key, and its values in chunks of the memo's pool.
struct MemoEntry {
    bool kept = false;  // complete and usable
    uint8_t note = 0;
    uint32_t releaseFrames = kNoRelease;
    uint32_t frames = 0;      // of the segment it was rendered from
    uint32_t silentFrom = 0;  // the first sample the voice is silent in; kNoRelease: never
    uint32_t storedFrames = 0;  // samples in the chunks; from there on, `tail`
    int firstChunk = -1;
    int lastChunk = -1;
    double tail[kMaxMemoValues] = {};
};

// One chain's memo: what it keeps of which segment, and where the render stands.
struct NoteMemo {
    int record = 0;
    int rows = 0;  // stack rows where the prefix ends
    // The prefix's Stores whose cells a later unit reads, through its feed.
    std::vector<const PreparedUnit*> feedWriters;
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

// How the memo's bytes are shared among the chains: by what each prefix costs to run, and at
// most what the chain could use at once (estimated from the song's segments).
struct NoteMemoShares {
    size_t bytes[kVoiceCount] = {};
};

NoteMemoShares shareNoteMemoBytes(const Engine& engine, uint32_t frames, size_t bytes);

// A memo for the record's chain over the first `frames` frames, within `bytes`; null when
// the chain has no memo prefix (ChainRange::memoUnits) or the bytes hold no chunk. Made
// before the render starts: the memo allocates nothing while it runs.
NoteMemoPtr makeNoteMemo(const Engine& engine, int record, uint32_t frames, size_t bytes);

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

// A replayed piece: its NoteCodes applied to the record as the sample loop does (a note-on
// clearing clearedSlots), and the block's samples [begin, end) filled with what the memo kept.
void replayMemoPiece(NoteMemo& memo, Engine& engine, const MemoBlock& block, uint32_t frame, uint32_t begin,
                     uint32_t end, uint32_t clearedSlots);

// A rendered piece, after the prefix's units have run over samples [begin, end): the memo
// keeps what it needs of it.
void keepMemoPiece(NoteMemo& memo, const MemoBlock& block, uint32_t begin, uint32_t end);

NoteMemoCounts noteMemoCounts(const NoteMemo& memo);
