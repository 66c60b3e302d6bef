// The eleven unit kinds. Each runs once per sample as a unit of its voice's chain: it finds
// its decoded parameters in its PreparedUnit, its state in its own UnitSlot, and passes
// values on through the SignalStack. A run covers consecutive samples of a block; the
// samples are computed one after another exactly as if the chain ran sample by sample.
//
// Two rules keep the bits and the speed. A float32 value that a unit keeps in locals over a
// block is kept in a float variable or member, never as a double holding a rounded value:
// GCC 12 was seen to merge two adjacent double members, each assigned a
// static_cast<float>(...), into one 16-byte store without the roundings. And the per-sample
// helpers (SampleStart, the units' sample functions) must be inlined into the loops: one that
// stopped being inlined after an unrelated change cost 12 % of the render, so check the
// benchmark after changing them.
#pragma once

#include "units/sample_pairs.h"
#include "units/unit_run.h"


// Accumulate's selector: which pair of the OutputBlocks it sums.
constexpr uint8_t kSelectMain = 0;
constexpr uint8_t kSelectAux = 8;

void runEnvelope(const UnitRun& run);
void runOscillator(const UnitRun& run);
void runFilter(const UnitRun& run);
void runDistortion(const UnitRun& run);
void runDelay(const UnitRun& run);
// Two Delays of one chain that can run as a stereo pair (FastPathWiring::stereoPartner): of as
// many lines each, as the pair's loop is made for one count. The first of the pair runs one
// of the two alone: its own lines, or its partner's (second) over the row below its own.
bool delaysPairOnTwoRows(const DecodedUnit& first, const DecodedUnit& second);
void runStereoDelayHalf(const UnitRun& run, bool second);
// Two units of one kind, of different chains (or rows that never meet), over the same samples
// in one loop, so that their recurrences overlap: each as it runs alone (a Delay of any line
// counts, without a stereo partner).
void runDelaysTogether(const UnitRun& first, const UnitRun& second);
void runFiltersTogether(const UnitRun& first, const UnitRun& second);
void runStackOp(const UnitRun& run);
void runStore(const UnitRun& run);
void runPan(const UnitRun& run);
void runOut(const UnitRun& run);
void runAccumulate(const UnitRun& run);
// The mix summed on the way (FastPathWiring::summedMix): one record's OutputBlocks over
// `count` samples added to the running sums of the records before it, in record order, as
// Accumulate adds them; the first record's start from 0.0. The sums of a sample are
// kMixSumValues doubles: the aux pair's left and right, then the main pair's.
constexpr int kMixSumValues = 4;
void addToRunningMix(double* sums, const OutputBlock* outputs, uint32_t count, bool firstRecord);
void runGlobalStore(const UnitRun& run);

// What each kind works out once from its parameter bytes, when the engine is made: the
// Envelope's and the Oscillator's (units/envelope.h, units/oscillator.h).
// The waveshaper of the Oscillator and the Distortion. The curve constant depends on the
// amount alone, so a unit with a fixed amount computes it once.
double waveshapeCurve(double amount);
double waveshapeWithCurve(double x, double curve);
// Two values side by side, each lane shaped exactly as the value alone.
DoublePair waveshapeWithCurve(DoublePair x, double curve);
double waveshape(double x, double amount);

// What Store and GlobalStore write: (2 * modAmount - 1) * top, as a float32.
inline float modulationValue(float modAmount, double top) {
    return static_cast<float>((2 * static_cast<double>(modAmount) - 1) * top);
}

// Before a unit with state computes sample j: a note-on at j clears its slot (when the unit
// runs over the block after the chain's note-on handling), then the fields that other units
// write take their value for this sample. Returns the fields it changed, a bit per field.
// Made once before a unit's loop over a block, with the feeds' arrays of the block's set
// taken out of the wiring: held in a local, they stay where they are while the loop stores
// into the slot (the compiler must assume that a store into the slot, through a pointer, may
// change what it reads through the wiring, and loads all of it again for every sample: that
// was a fifth of the render's instructions).
struct SampleStart {
    struct Source {
        const float* values;
        const uint8_t* written;  // null: written every sample (a Store)
        uint8_t field;
        uint8_t lag;
    };
    const VoiceHeader* header;
    bool clearsOwnSlot;
    int feedCount;
    Source feeds[kMaxFeeds];

    explicit SampleStart(const UnitRun& run)
        : header(run.header), clearsOwnSlot(run.wiring.clearsOwnSlot), feedCount(run.wiring.feedCount) {
        for (int f = 0; f < feedCount; ++f) {
            const Feed& feed = run.wiring.feeds[f];
            feeds[f] = {feed.values[run.set], feed.written[run.set], feed.field, feed.lag};
        }
    }

    // Forced inline: GCC 12 stopped inlining it into some units' loops when the feeds grew
    // to four buffer sets, and the render took 4 % more instructions.
    [[gnu::always_inline]] unsigned operator()(UnitSlot& slot, uint32_t j) const {
        bool noteOn = header[j].noteOn;
        unsigned changed = 0;
        if (clearsOwnSlot && noteOn) {
            slot = UnitSlot{};
            changed = 0xFF;
        }
        for (int f = 0; f < feedCount; ++f) {
            const Source& feed = feeds[f];
            uint32_t k = j + 1 - feed.lag;
            // A Store writes after the note-on clear of its sample; a GlobalStore's write, and
            // a Store's of the sample before, are cleared by it.
            bool cleared = noteOn && (feed.written || feed.lag != 0);
            if ((!feed.written || feed.written[k]) && !cleared) {
                slot.fields[feed.field].bits = std::bit_cast<uint32_t>(feed.values[k]);
                changed |= 1u << feed.field;
            }
        }
        return changed;
    }
};

// The loop of a unit that replaces the top with sample(slot, top) while its voice sounds, and
// passes the top through, its slot untouched, while the voice is silent.
template <typename Sample>
void replaceTopWhileSounding(const UnitRun& run, Sample sample) {
    UnitSlot& slot = run.voice.slots[run.unit.slotIndex];
    int top = run.unit.stackDepth - 1;
    SampleStart start(run);
    for (uint32_t j = run.first; j < run.end; ++j) {
        start(slot, j);
        if (run.header[j].note != 0) run.stack.row(top)[j] = sample(slot, run.stack.row(top)[j]);
    }
}
