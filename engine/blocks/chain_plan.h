// The plan of one chain and the ties between units that a render over blocks follows: plain
// values, made by the render's plan (render_plan.h) and read by the note memo's plan, the
// schedule and the block program.
#pragma once

#include <algorithm>
#include <cstdint>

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
    // The first units, from the note handling on, whose results over a note segment the
    // note memo may replay (engine/memo_plan.h); 0 when it replays none. They run in one
    // step with the note handling, and the chain's other units after them.
    int memoUnits = 0;
    // The Oscillator right after the memo's prefix, by unit index, when its waveform (before
    // its gain) is a pure function of the note segment too: it draws no noise and nothing
    // feeds it but its gain, which another chain writes (instrument 4's gate pair). The notes
    // step then computes that waveform, and the memo keeps and replays it with the prefix;
    // the unit, over the block, only applies its gain. -1: none.
    int memoWaveform = -1;
    // The sample-major units are the first Envelope alone, or it and a Store right behind it
    // that writes the Envelope's output into its own gainMod: they run tick by tick in the
    // Envelope's own loop.
    bool envelopeLoop = false;
    bool gainLoop = false;

    int length() const { return end - begin; }
    int blockBegin() const { return begin + sampleMajorUnits; }
    // The end of the units that run with the note handling.
    int leadEnd() const { return begin + std::max(sampleMajorUnits, memoUnits); }
    int earlyBegin() const { return earlyUnits.begin < earlyUnits.end ? begin + earlyUnits.begin : end; }
    int earlyEnd() const { return earlyUnits.begin < earlyUnits.end ? begin + earlyUnits.end : end; }
    bool runsEarly(int unit) const { return unit >= earlyBegin() && unit < earlyEnd(); }
    // Whether the early units are among those the note memo replays.
    bool earlyInMemo() const { return earlyBegin() < earlyEnd() && earlyEnd() <= leadEnd(); }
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
    bool flagged;  // the writer may skip samples (GlobalStore in a silent voice)
    // A Store whose cell this is, when an earlier Store, the writer, writes the same values:
    // the reader then takes the earlier one's feed, and this one writes nothing. Else -1.
    int standsInFor = -1;
};

// Two units of a chain that one of them runs together, by unit index.
struct UnitPair {
    int first;
    int second;

    bool operator==(const UnitPair&) const = default;
};
