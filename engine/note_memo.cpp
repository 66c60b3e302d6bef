#include "engine/note_memo.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "engine/chain.h"
#include "engine/sequencer.h"
#include "units/envelope.h"
#include "units/units.h"

namespace {

// A unit whose results depend on more than the note segment, or that acts outside the chain.
bool endsNotePrefix(const PreparedUnit& unit) {
    switch (unit.opcode) {
        case kDelay:        // its lines keep the echoes of earlier notes
        case kOut:          // writes the OutputBlock the global chain reads
        case kAccumulate:   // reads the other records
        case kGlobalStore:  // writes another record
        // Pan only copies the top and scales the pair: past it the memo would keep two rows
        // where one does.
        case kPan:
            return true;
        case kOscillator: return drawsNoise(unit);  // the shared generator's next values
        default: return false;
    }
}

// The stack depth where the first `units` units of a chain leave it.
int depthAfter(const Engine& engine, const ChainRange& chain, int units) {
    if (units < chain.length()) return engine.units[chain.begin + units].stackDepth;
    const PreparedUnit& last = engine.units[chain.end - 1];
    return last.stackDepth + stackEffect(last.opcode, last.raw[0]).change;
}

constexpr int kNeverNeeded = INT_MAX;

// Whether a kept entry holds the first frames of a segment: the same note and the same
// first release, and either enough frames or the voice silent before they end (from then
// on nothing changes); or a segment without a release that ends before the entry's one.
bool serves(const MemoEntry& entry, const NoteSegment& segment) {
    if (entry.note != segment.note) return false;
    if (entry.releaseFrames == segment.releaseFrames) {
        return segment.frames <= entry.frames || entry.silentFrom != kNoRelease;
    }
    return segment.releaseFrames == kNoRelease && entry.releaseFrames != kNoRelease &&
           segment.frames <= entry.releaseFrames;
}

// The next segment after `after` that the entry would serve; the last segment of the render
// is always rendered (it leaves the record as the render ends).
int nextUse(const std::vector<NoteSegment>& segments, const MemoEntry& entry, int after) {
    int last = static_cast<int>(segments.size()) - 1;
    for (int s = after + 1; s < last; ++s) {
        if (serves(entry, segments[s])) return s;
    }
    return kNeverNeeded;
}

int nextUse(const NoteMemo& memo, const MemoEntry& entry, int after) { return nextUse(memo.segments, entry, after); }

// The entry a segment would give, with a release assumed to end the note before the end.
MemoEntry entryOf(const NoteSegment& segment) {
    MemoEntry entry;
    entry.kept = true;
    entry.note = segment.note;
    entry.releaseFrames = segment.releaseFrames;
    entry.frames = segment.frames;
    entry.silentFrom = segment.releaseFrames;
    return entry;
}

void freeEntry(NoteMemo& memo, MemoEntry& entry) {
    for (int chunk = entry.firstChunk; chunk >= 0;) {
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

int valueCount(const NoteMemo& memo) { return memo.rows + static_cast<int>(memo.feedWriters.size()); }

// Value v of the block's sample j: a stack row where the prefix ends, then each feed.
double blockValue(const NoteMemo& memo, const MemoBlock& block, int v, uint32_t j) {
    if (v < memo.rows) return block.stack.row(v)[j];
    return memo.feedWriters[v - memo.rows]->feedValues[block.set][j + 1];
}

double* chunkValues(NoteMemo& memo, int chunk, int v) {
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
    int need = nextUse(memo, entryOf(segment), index);
    if (need == kNeverNeeded) return;
    // An entry of the same key is shorter: the new one takes its place.
    auto same = [&](const MemoEntry& e) {
        return e.kept && e.note == segment.note && e.releaseFrames == segment.releaseFrames;
    };
    auto slot = std::find_if(memo.entries.begin(), memo.entries.end(), same);
    if (slot == memo.entries.end()) {
        slot = std::find_if(memo.entries.begin(), memo.entries.end(), [](const MemoEntry& e) { return !e.kept; });
    } else {
        freeEntry(memo, *slot);
    }
    slot->kept = false;
    slot->note = segment.note;
    slot->releaseFrames = segment.releaseFrames;
    slot->frames = segment.frames;
    slot->silentFrom = kNoRelease;
    memo.recording = static_cast<int>(slot - memo.entries.begin());
    memo.recordingNeed = need;
}

// Values kept per sample: the stack rows where the prefix ends, and the prefix's Stores whose
// cells a later unit reads through its feed.
int memoRows(const Engine& engine, const ChainRange& chain) { return depthAfter(engine, chain, chain.memoUnits); }

std::vector<const PreparedUnit*> memoFeedWriters(const Engine& engine, const ChainRange& chain) {
    std::vector<const PreparedUnit*> writers;
    for (int i = chain.begin; i < chain.end; ++i) {
        const PreparedUnit& unit = engine.units[i];
        if (unit.opcode != kStore || unit.raw[1] / kCellsPerSlot < chain.memoUnits) continue;
        // A Store that writes the same values as an earlier one feeds its reader from that
        // one's arrays, which must then be kept even when the earlier one's own cell is in the
        // prefix (or the Store itself beyond it).
        const PreparedUnit* writer = unit.sameValuesAs ? unit.sameValuesAs : &unit;
        bool inPrefix = writer - engine.units.data() < chain.begin + chain.memoUnits;
        if (inPrefix && writer->feedValues[0] &&
            std::find(writers.begin(), writers.end(), writer) == writers.end()) {
            writers.push_back(writer);
        }
    }
    return writers;
}

// Roughly what the prefix costs a frame: Oscillators most, units that run sample by sample
// (but for a lone first Envelope, which has a loop of its own) twice as much.
double prefixCost(const Engine& engine, const ChainRange& chain) {
    double cost = 0;
    for (int i = chain.begin; i < chain.begin + chain.memoUnits; ++i) {
        const PreparedUnit& unit = engine.units[i];
        double unitCost = unit.opcode == kOscillator ? 4 : unit.opcode == kFilter ? 2 : kUnitTable[unit.opcode].keepsSlotState;
        bool sampleBySample = chain.sampleMajorUnits > 1 && unit.slotIndex < chain.sampleMajorUnits;
        cost += sampleBySample ? 2 * unitCost : unitCost;
    }
    return cost;
}

// What a chain's memo could do with all the memory it can use: the frames it would replay,
// and the most it would keep at once (each kept segment from its recording to its last use;
// a released note for as long as the first Envelope takes to fall silent).
struct MemoDemand {
    double replayedFrames = 0;
    size_t bytes = 0;
};

MemoDemand memoDemand(const Engine& engine, const ChainRange& chain, const std::vector<NoteSegment>& segments) {
    const PreparedUnit& lead = engine.units[chain.begin];
    uint32_t releasing = lead.opcode == kEnvelope ? releaseSamples(lead) : UINT32_MAX;
    size_t values = memoRows(engine, chain) + memoFeedWriters(engine, chain).size();
    size_t perChunk = kMemoChunkValues / std::max<size_t>(values, 1);
    struct Kept {
        MemoEntry entry;
        size_t chunks;
        size_t first;
        size_t lastUse;
    };
    std::vector<Kept> kept;
    MemoDemand demand;
    for (size_t s = 0; s + 1 < segments.size(); ++s) {
        const NoteSegment& segment = segments[s];
        auto served = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return serves(k.entry, segment); });
        if (served != kept.end()) {
            demand.replayedFrames += segment.frames;
            served->lastUse = s;
        } else if (nextUse(segments, entryOf(segment), static_cast<int>(s)) != kNeverNeeded) {
            uint32_t silent = segment.releaseFrames == kNoRelease ? UINT32_MAX : segment.releaseFrames + releasing;
            kept.push_back({entryOf(segment), (std::min(segment.frames, silent) + perChunk - 1) / perChunk, s, s});
        }
    }
    std::vector<long> change(segments.size() + 1, 0);
    for (const Kept& k : kept) {
        change[k.first] += static_cast<long>(k.chunks);
        change[k.lastUse + 1] -= static_cast<long>(k.chunks);
    }
    long chunks = 0;
    long most = 0;
    for (long c : change) most = std::max(most, chunks += c);
    demand.bytes = static_cast<size_t>(most) * kMemoChunkValues * sizeof(double);
    return demand;
}

}  // namespace

NoteMemoShares shareNoteMemoBytes(const Engine& engine, uint32_t frames, size_t bytes) {
    // Each chain's share goes by what its prefix costs to run; a chain that could use less
    // takes what it can use, and the others share the rest.
    NoteMemoShares shares;
    double cost[kVoiceCount] = {};
    size_t demand[kVoiceCount] = {};
    for (int record = 0; record < kVoiceCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        if (chain.memoUnits == 0) continue;
        MemoDemand most = memoDemand(engine, chain, noteSegments(engine.song, record, frames));
        if (most.replayedFrames == 0) continue;
        cost[record] = prefixCost(engine, chain);
        demand[record] = most.bytes;
    }
    bool met[kVoiceCount] = {};
    size_t left = bytes;
    for (bool again = true; again;) {
        again = false;
        double open = 0;
        for (int record = 0; record < kVoiceCount; ++record) open += met[record] ? 0 : cost[record];
        for (int record = 0; record < kVoiceCount; ++record) {
            if (cost[record] == 0 || met[record]) continue;
            shares.bytes[record] = static_cast<size_t>(left * (cost[record] / open));
            if (shares.bytes[record] >= demand[record]) {
                shares.bytes[record] = demand[record];
                left -= demand[record];
                met[record] = true;
                again = true;
                break;
            }
        }
    }
    return shares;
}

int noteMemoUnits(const Engine& engine, int record, int sampleMajorUnits) {
    if (record == kGlobalVoice) return 0;  // it never has a note-on
    const ChainRange& chain = engine.chains[record];
    int units = 0;
    while (units < chain.length() && !endsNotePrefix(engine.units[chain.begin + units])) ++units;
    // A slot of the prefix that a unit outside it writes: the prefix ends before that slot.
    for (bool shortened = true; shortened;) {
        shortened = false;
        for (int writer = 0; writer < kVoiceCount; ++writer) {
            const ChainRange& writerChain = engine.chains[writer];
            for (int i = writerChain.begin; i < writerChain.end; ++i) {
                const PreparedUnit& unit = engine.units[i];
                int slot = INT_MAX;
                if (unit.opcode == kStore && writer == record && unit.slotIndex >= units) {
                    slot = unit.raw[1] / kCellsPerSlot;
                } else if (unit.opcode == kGlobalStore) {
                    CellAddress target = globalStoreTarget(unit.raw);
                    int targetSlot = slotOfCell(target.cell);
                    if (target.record == record && targetSlot >= 0) slot = targetSlot;
                }
                if (slot < units) {
                    units = slot;
                    shortened = true;
                }
            }
        }
    }
    // The units that run sample by sample go with the note handling: all of them or none.
    return units >= std::max(1, sampleMajorUnits) ? units : 0;
}

NoteMemoPtr makeNoteMemo(const Engine& engine, int record, uint32_t frames, size_t bytes) {
    const ChainRange& chain = engine.chains[record];
    size_t chunks = bytes / (kMemoChunkValues * sizeof(double));
    if (chain.memoUnits == 0 || chunks == 0) return nullptr;
    auto memo = std::make_unique<NoteMemo>();
    memo->record = record;
    memo->rows = memoRows(engine, chain);
    memo->feedWriters = memoFeedWriters(engine, chain);
    if (valueCount(*memo) > kMaxMemoValues) return nullptr;  // more than an entry's tail holds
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
    if (next < count && memo.segments[next].start == frame) startSegment(memo, next++);
    uint32_t end = next < count ? std::min(limit, memo.segments[next].start) : limit;
    return {end - frame, memo.replaying >= 0};
}

void replayMemoPiece(NoteMemo& memo, Engine& engine, const MemoBlock& block, uint32_t frame, uint32_t begin,
                     uint32_t end, uint32_t clearedSlots) {
    const MemoEntry& entry = memo.entries[memo.replaying];
    const NoteSegment& segment = memo.segments[memo.segment];
    VoiceRecord& voice = engine.record(memo.record);
    // The NoteCodes at tick starts (releases count), and each sample's header: the voice
    // sounds up to the sample the kept render fell silent in.
    forEachTickStretch(frame - begin, begin, end, [&](const TickStretch& stretch) {
        if (stretch.tickStarts) applyNoteCode(voice, noteCode(engine.song, memo.record, stretch.tick), clearedSlots);
        uint32_t offset = memo.offset + (stretch.first - begin);
        uint32_t silent = entry.silentFrom > offset ? std::min<uint64_t>(stretch.end, uint64_t{stretch.first} + (entry.silentFrom - offset)) : stretch.first;
        int32_t releaseCount = voice.releaseCount.i();
        writeHeaders(block.header, stretch.first, silent, {segment.note, releaseCount, offset == 0});
        writeHeaders(block.header, silent, stretch.end, {0, releaseCount, offset == 0 && silent == stretch.first});
    });
    // The kept values, then the values of the silent voice.
    int values = valueCount(memo);
    for (uint32_t j = begin; j < end;) {
        uint32_t offset = memo.offset + (j - begin);
        uint32_t inChunk = offset % memo.samplesPerChunk;
        uint32_t run = offset < entry.storedFrames
                           ? std::min({end - j, memo.samplesPerChunk - inChunk, entry.storedFrames - offset})
                           : end - j;
        for (int v = 0; v < values; ++v) {
            const double* kept = offset < entry.storedFrames ? chunkValues(memo, memo.chunk, v) + inChunk : nullptr;
            if (v < memo.rows) {
                double* row = block.stack.row(v) + j;
                if (kept) {
                    std::memcpy(row, kept, run * sizeof(double));
                } else {
                    std::fill_n(row, run, entry.tail[v]);
                }
            } else {
                float* feed = memo.feedWriters[v - memo.rows]->feedValues[block.set] + j + 1;
                for (uint32_t k = 0; k < run; ++k) feed[k] = static_cast<float>(kept ? kept[k] : entry.tail[v]);
            }
        }
        if (offset < entry.storedFrames && inChunk + run == memo.samplesPerChunk) memo.chunk = memo.nextChunk[memo.chunk];
        j += run;
    }
    memo.offset += end - begin;
    // The voice-finished check of the last sample.
    voice.note.setI(memo.offset < entry.silentFrom ? segment.note : 0);
}

void keepMemoPiece(NoteMemo& memo, const MemoBlock& block, uint32_t begin, uint32_t end) {
    int values = valueCount(memo);
    for (uint32_t j = begin; j < end && memo.recording >= 0;) {
        MemoEntry& entry = memo.entries[memo.recording];
        uint32_t offset = memo.offset + (j - begin);
        if (entry.silentFrom == kNoRelease && block.header[j].note == 0) {
            // Silent from here to the segment's end: one value each.
            entry.silentFrom = offset;
            for (int v = 0; v < values; ++v) entry.tail[v] = blockValue(memo, block, v, j);
        }
        if (entry.silentFrom != kNoRelease) {
            // What a silent voice's units compute cannot change; should it, the entry is wrong.
            for (; j < end; ++j) {
                for (int v = 0; v < values; ++v) {
                    if (std::bit_cast<uint64_t>(blockValue(memo, block, v, j)) != std::bit_cast<uint64_t>(entry.tail[v])) {
                        abandonRecording(memo);
                        break;
                    }
                }
                if (memo.recording < 0) break;
            }
            break;
        }
        uint32_t inChunk = offset % memo.samplesPerChunk;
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
    if (memo.recording >= 0 && memo.offset == memo.segments[memo.segment].frames) {
        memo.entries[memo.recording].kept = true;
        memo.recording = -1;
    }
}

NoteMemoCounts noteMemoCounts(const NoteMemo& memo) { return memo.counts; }
