/*
 * Serves one chain's note segments piece by piece, either copying them from kept chunks or storing
 * what the units rendered. makeNoteMemo sets up the pool and the segment list, then nextMemoPiece
 * cuts the frames at segment starts and, through startSegment, picks replay or recording. The
 * caller follows each piece with replayMemoPiece or keepMemoPiece over the same samples. Both
 * advance the shared offset and chunk cursor, so pieces must come in frame order with none left
 * out. Recordings draw chunks from a free list, which evicts kept entries when it runs dry.
 */
#include "engine/blocks/memo_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>


namespace {

int nextUse(const NoteMemo& memo, const MemoKey& key, int after) { return nextUse(memo.segments, key, after); }

// Puts the entry's chunks back on the free list and resets it to defaults, so the slot reads as
// not kept and can be reused. An entry without chunks is only reset.
void freeEntry(NoteMemo& memo, MemoEntry& entry) {
    for (int chunk = entry.firstChunk; chunk >= 0;) {
        // One array links both lists, so the successor must be read before the chunk is relinked.
        int next = memo.nextChunk[chunk];
        memo.nextChunk[chunk] = memo.freeChunk;
        memo.freeChunk = chunk;
        --memo.chunksInUse;
        chunk = next;
    }
    entry = MemoEntry{};
}

// Drops the kept entry needed furthest ahead, if that is later than the recording's next use.
bool evictOne(NoteMemo& memo) {
    int victim = -1;
    int victimNeed = 0;
    for (size_t e = 0; e < memo.entries.size(); ++e) {
        if (!memo.entries[e].kept) continue;
        // An entry with no further use yields kNeverNeeded, the largest int, and so goes first.
        // With the recording needed at segment 9 and entries at 12 and 20, the one at 20 is
        // dropped; if the furthest were 7, nothing would be.
        int need = nextUse(memo, memo.entries[e], memo.segment);
        if (need > victimNeed) {
            victim = static_cast<int>(e);
            victimNeed = need;
        }
    }
    if (victim < 0 || victimNeed <= memo.recordingNeed) return false;
    freeEntry(memo, memo.entries[victim]);
    memo.counts.evictions += 1;
    return true;
}

// A chunk for the recording, after its last; false when none can be had.
bool addChunk(NoteMemo& memo, MemoEntry& entry) {
    // A loop, because an entry that was silent from its first sample holds no chunks and evicting
    // it frees none.
    while (memo.freeChunk < 0) {
        if (!evictOne(memo)) return false;
    }
    int chunk = memo.freeChunk;
    memo.freeChunk = memo.nextChunk[chunk];
    memo.nextChunk[chunk] = -1;
    if (entry.lastChunk >= 0) {
        memo.nextChunk[entry.lastChunk] = chunk;
    } else {
        entry.firstChunk = chunk;
    }
    entry.lastChunk = chunk;
    ++memo.chunksInUse;
    size_t bytes = size_t{static_cast<unsigned>(memo.chunksInUse)} * kMemoChunkValues * sizeof(double);
    memo.counts.peakBytes = std::max(memo.counts.peakBytes, bytes);
    memo.chunk = chunk;
    return true;
}

void abandonRecording(NoteMemo& memo) {
    freeEntry(memo, memo.entries[memo.recording]);
    memo.recording = -1;
}

int feedsEnd(const NoteMemo& memo) { return memo.rows + static_cast<int>(memo.feedWriters.size()); }
int valueCount(const NoteMemo& memo) { return feedsEnd(memo) + (memo.waveform ? 1 : 0); }

// Value v of the block's sample j: a stack row where the prefix ends, then each feed, then
// the waveform.
double blockValue(const NoteMemo& memo, const MemoBlock& block, int v, uint32_t j) {
    if (v < memo.rows) return block.stack.row(v)[j];
    // Feed arrays hold sample j at index j + 1; replayMemoPiece writes with the same shift.
    if (v < feedsEnd(memo)) return memo.feedWriters[v - memo.rows]->feedValues[block.set][j + 1];
    return memo.waveform->fast.waveform[block.set][j];
}

double* chunkValues(NoteMemo& memo, int chunk, int v) {
    // Values lie one after another within a chunk: with 3 values a chunk holds 1365 samples, and
    // value 2 starts at double 2730.
    return memo.pool.get() + size_t{static_cast<unsigned>(chunk)} * kMemoChunkValues + v * memo.samplesPerChunk;
}

// The segment from its note-on: replayed from a kept entry, or rendered and, when a later
// segment will take it, recorded.
void startSegment(NoteMemo& memo, int index) {
    if (memo.recording >= 0) abandonRecording(memo);  // a segment cut short cannot serve
    memo.segment = index;
    memo.offset = 0;
    memo.replaying = -1;
    const NoteSegment& segment = memo.segments[index];
    memo.counts.segments += 1;
    memo.counts.frames += segment.frames;
    if (index + 1 == static_cast<int>(memo.segments.size())) return;
    for (size_t e = 0; e < memo.entries.size(); ++e) {
        if (memo.entries[e].kept && serves(memo.entries[e], segment)) {
            memo.replaying = static_cast<int>(e);
            memo.chunk = memo.entries[e].firstChunk;
            memo.counts.replayedSegments += 1;
            memo.counts.replayedFrames += segment.frames;
            return;
        }
    }
    // Worth recording when a later segment would take it.
    int need = nextUse(memo, keyOf(segment), index);
    if (need == kNeverNeeded) return;
    // An entry of the same key is shorter: the new one takes its place.
    auto same = [&](const MemoEntry& e) {
        return e.kept && e.note == segment.note && e.releaseFrames == segment.releaseFrames;
    };
    auto slot = std::find_if(memo.entries.begin(), memo.entries.end(), same);
    if (slot == memo.entries.end()) {
        // This search cannot fail: kept entries have distinct keys, so there are at most as many
        // as segments, and the table has one slot more.
        slot = std::find_if(memo.entries.begin(), memo.entries.end(), [](const MemoEntry& e) { return !e.kept; });
    } else {
        // The shorter entry is given up at once, even if the new recording is abandoned later.
        freeEntry(memo, *slot);
    }
    slot->kept = false;
    slot->note = segment.note;
    slot->releaseFrames = segment.releaseFrames;
    slot->frames = segment.frames;
    // The default of 0 would mean silent from the start; keepMemoPiece relies on kNoRelease to
    // tell that no silence has been met yet.
    slot->silentFrom = kNoRelease;
    memo.recording = static_cast<int>(slot - memo.entries.begin());
    memo.recordingNeed = need;
}

}  // namespace

NoteMemoPtr makeNoteMemo(const BlockProgram& program, int record, uint32_t frames, size_t bytes) {
    const Engine& engine = program.engine;
    const ChainFastPaths& fast = program.fast.chains[record];
    // Rounds down to whole chunks: 100000 bytes give 3 chunks of 32768.
    size_t chunks = bytes / (kMemoChunkValues * sizeof(double));
    if (fast.memoUnits == 0 || chunks == 0) return nullptr;
    auto memo = std::make_unique<NoteMemo>();
    memo->record = record;
    memo->rows = memoRows(engine, program.plan.chains[record], fast);
    for (int writer : memoFeedWriters(program.plan, program.fast, record)) {
        memo->feedWriters.push_back(&program.wiring[writer]);
    }
    if (fast.memoWaveform >= 0) memo->waveform = &program.wiring[fast.memoWaveform];
    if (valueCount(*memo) > kMaxMemoValues) return nullptr;  // more than an entry's tail holds
    // The floor of 1 avoids dividing by zero when the chain keeps no values. Any remainder stays
    // unused: 5 values give 819 samples and leave one double over.
    memo->samplesPerChunk = kMemoChunkValues / std::max(1, valueCount(*memo));
    memo->segments = noteSegments(engine.song, record, frames);
    // Left uninitialised: only the chunks that are used ever take memory.
    memo->pool.reset(new double[chunks * kMemoChunkValues]);
    memo->nextChunk.resize(chunks);
    for (size_t c = 0; c < chunks; ++c) memo->nextChunk[c] = c + 1 < chunks ? static_cast<int>(c + 1) : -1;
    memo->freeChunk = 0;
    // At most one entry per key, and one for a recording that is to replace one.
    memo->entries.resize(memo->segments.size() + 1);
    return memo;
}

MemoPiece nextMemoPiece(NoteMemo& memo, uint32_t frame, uint32_t limit) {
    int next = memo.segment + 1;
    int count = static_cast<int>(memo.segments.size());
    // A segment starts only when a piece begins exactly on its first frame, which the cut below
    // ensures. With a start at 700, frame 512 and limit 768 give 188 frames, and the next call, at
    // 700, starts the segment and gives 68.
    if (next < count && memo.segments[next].start == frame) startSegment(memo, next++);
    uint32_t end = next < count ? std::min(limit, memo.segments[next].start) : limit;
    return {end - frame, memo.replaying >= 0};
}

// Valid only while a segment is being replayed. The result can lie past the end of a segment
// shorter than the entry.
uint32_t replaySilentFrom(const NoteMemo& memo) { return memo.entries[memo.replaying].silentFrom; }

void replayMemoPiece(NoteMemo& memo, const MemoBlock& block, uint32_t begin, uint32_t end) {
    const MemoEntry& entry = memo.entries[memo.replaying];
    // The kept values, then the values of the silent voice.
    int values = valueCount(memo);
    for (uint32_t j = begin; j < end;) {
        uint32_t offset = memo.offset + (j - begin);
        uint32_t inChunk = offset % memo.samplesPerChunk;
        // A run stops at the chunk's end or where the stored samples end. At offset 1300 with 1365
        // samples a chunk, 2000 stored and 256 to fill, the runs are 65 and 191.
        uint32_t run = offset < entry.storedFrames
                           ? std::min({end - j, memo.samplesPerChunk - inChunk, entry.storedFrames - offset})
                           : end - j;
        for (int v = 0; v < values; ++v) {
            const double* kept = offset < entry.storedFrames ? chunkValues(memo, memo.chunk, v) + inChunk : nullptr;
            if (v < memo.rows || v == feedsEnd(memo)) {
                double* row = v < memo.rows ? block.stack.row(v) + j : memo.waveform->fast.waveform[block.set] + j;
                if (kept) {
                    std::memcpy(row, kept, run * sizeof(double));
                } else {
                    std::fill_n(row, run, entry.tail[v]);
                }
            } else {
                float* feed = memo.feedWriters[v - memo.rows]->feedValues[block.set] + j + 1;
                // Feed values were floats widened to double when kept, so narrowing them returns
                // the same value.
                for (uint32_t k = 0; k < run; ++k) feed[k] = static_cast<float>(kept ? kept[k] : entry.tail[v]);
            }
        }
        // Moves on only after every value has been copied from the chunk. After the last chunk the
        // cursor is -1, which is not read because the tail takes over.
        if (offset < entry.storedFrames && inChunk + run == memo.samplesPerChunk) memo.chunk = memo.nextChunk[memo.chunk];
        j += run;
    }
    memo.offset += end - begin;
}

// With no recording under way, this only advances the offset.
void keepMemoPiece(NoteMemo& memo, const MemoBlock& block, uint32_t begin, uint32_t end) {
    int values = valueCount(memo);
    for (uint32_t j = begin; j < end && memo.recording >= 0;) {
        MemoEntry& entry = memo.entries[memo.recording];
        uint32_t offset = memo.offset + (j - begin);
        // Testing sample j alone is enough, since the runs below stop just before the first sample
        // with note 0.
        if (entry.silentFrom == kNoRelease && block.header[j].note == 0) {
            // Silent from here to the segment's end: one value each.
            entry.silentFrom = offset;
            for (int v = 0; v < values; ++v) entry.tail[v] = blockValue(memo, block, v, j);
        }
        if (entry.silentFrom != kNoRelease) {
            // What a silent voice's units compute cannot change; should it, the entry is wrong.
            for (; j < end; ++j) {
                for (int v = 0; v < values; ++v) {
                    // Compares bit patterns, so 0.0 and -0.0 count as different and a NaN matches
                    // itself.
                    if (std::bit_cast<uint64_t>(blockValue(memo, block, v, j)) != std::bit_cast<uint64_t>(entry.tail[v])) {
                        abandonRecording(memo);
                        break;
                    }
                }
                // The break above leaves only the loop over values; this one ends the scan of
                // samples.
                if (memo.recording < 0) break;
            }
            break;
        }
        uint32_t inChunk = offset % memo.samplesPerChunk;
        // A new chunk is taken only when a sample needs it. The eviction this may cause cannot hit
        // the recording, which is not yet marked kept.
        if (inChunk == 0 && !addChunk(memo, entry)) {
            abandonRecording(memo);
            break;
        }
        uint32_t run = std::min(end - j, memo.samplesPerChunk - inChunk);
        for (uint32_t k = 1; k < run; ++k) {
            if (block.header[j + k].note == 0) {
                run = k;
                break;
            }
        }
        for (int v = 0; v < values; ++v) {
            double* kept = chunkValues(memo, memo.chunk, v) + inChunk;
            for (uint32_t k = 0; k < run; ++k) kept[k] = blockValue(memo, block, v, j + k);
        }
        entry.storedFrames = offset + run;
        j += run;
    }
    memo.offset += end - begin;
    // Only a recording that reaches the segment's full length becomes replayable. Pieces never
    // cross a segment start, so the offset lands on that length exactly.
    if (memo.recording >= 0 && memo.offset == memo.segments[memo.segment].frames) {
        memo.entries[memo.recording].kept = true;
        memo.recording = -1;
    }
}

NoteMemoCounts noteMemoCounts(const NoteMemo& memo) { return memo.counts; }

