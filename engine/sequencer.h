// The render driver's rules, written once: the NoteCode of an instrument at a tick and what it
// does to the voice, what a voice's chain sees of it at each sample (its header), when a voice
// falls silent, the frame the global voice gives, and how frames fall into ticks and into
// note segments. The plain sample loop (render.cpp) is made of these pieces, and so is every
// faster way of running the same samples: the block steps, the note memo's replay and the
// first Envelope's loop over a tick.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "song/timing.h"
#include "song/voice.h"
#include "song/song.h"
#include "units/unit_run.h"

// The NoteCode of instrument i at tick t, and what it does: 1 holds, 2 to 127 start a note,
// the others release.
uint8_t noteCode(const SongData& song, int instrument, uint32_t tick);
constexpr uint8_t kHoldCode = 1;
inline bool isNoteOn(uint8_t code) { return static_cast<int8_t>(code) > 1; }
inline bool isRelease(uint8_t code) { return code != kHoldCode && !isNoteOn(code); }

// Slots by bit, for what a note-on clears.
constexpr uint32_t kEverySlot = ~0u;

// Applies a NoteCode to a voice: a release counts (as a 32-bit integer); a note-on clears the
// header and the slots of clearedSlots (a bit per slot) and sets the note. A note-on clears
// every slot; a render that runs some units over blocks leaves theirs to them, as each clears
// its own when it reaches the sample. True for a note-on.
bool applyNoteCode(VoiceRecord& voice, uint8_t code, uint32_t clearedSlots = kEverySlot);

// The render driver's fetchNote: applies the NoteCode of the instrument at the tick to its
// voice, a note-on clearing clearedSlots. True for a note-on.
bool fetchNote(const SongData& song, VoiceRecord& voice, int instrument, uint32_t tick,
               uint32_t clearedSlots = kEverySlot);

// What the voice's units see of it at a sample: its note and release count as they stand,
// and whether the sample began with a note-on.
inline VoiceHeader sampleHeader(const VoiceRecord& voice, bool noteOn = false) {
    return {voice.note.i(), voice.releaseCount.i(), noteOn};
}

// The headers of samples [first, end), through which the voice stays as `header` says; its
// note-on, if any, is at the first of them.
void writeHeaders(VoiceHeader* headers, uint32_t first, uint32_t end, const VoiceHeader& header);

// The headers of samples [first, end) within one tick, through which the voice sounds as
// `sounding` says up to silentFrom and is silent from there on: the voice-finished check has
// set its note to 0, and its release count stays. Its note-on, if any, is at `first`.
void writeHeadersUntilSilent(VoiceHeader* headers, uint32_t first, uint32_t silentFrom, uint32_t end,
                             const VoiceHeader& sounding);

// The voice-finished check, after every run of an instrument's chain: a voice whose first
// unit (in the tune always an Envelope) has reached kStageFinished falls silent. It reads the
// low 8 bits of that unit's first field, whatever unit sits there.
bool voiceFinished(const VoiceRecord& voice);
void silenceIfFinished(VoiceRecord& voice);

// The voice-finished check for a note segment whose samples were not run but replayed (the
// note memo's): its voice, which fell silent `silentFrom` samples after the note-on
// (kNoRelease: never), is silent once `played` samples of the segment are done.
void settleReplayedVoice(VoiceRecord& voice, uint32_t played, uint32_t silentFrom);

// The global voice has no track: its note is kGlobalVoice whenever its chain runs. Sets it,
// and gives the header its chain sees.
VoiceHeader startGlobalVoice(VoiceRecord& global);

// The output clamp: [-1, 1], and a NaN counts as 1.
inline float clampSample(float value) {
    if (!(value < 1.0f)) return 1.0f;  // also a NaN
    if (value <= -1.0f) return -1.0f;
    return value;
}

// The frame of a sample: the global voice's main pair, clamped, left then right.
inline void storeFrame(const OutputBlock& global, float* frame) {
    frame[0] = clampSample(global.mainLeft.f());
    frame[1] = clampSample(global.mainRight.f());
}

// The tick a frame lies in, and whether the frame is the tick's first sample (its NoteCodes
// are then due).
struct TickOfFrame {
    uint32_t tick;
    bool tickStarts;
};

inline TickOfFrame tickOf(uint32_t frame) { return {frame / kSamplesPerTick, frame % kSamplesPerTick == 0}; }

// A run of samples of a block within one tick: [first, end), the tick, and whether the tick
// starts at `first`.
struct TickStretch {
    uint32_t first;
    uint32_t end;
    uint32_t tick;
    bool tickStarts;
};

// Samples [begin, end) of a block whose sample 0 is frame `blockFrame`, tick by tick.
template <typename Body>
void forEachTickStretch(uint32_t blockFrame, uint32_t begin, uint32_t end, Body body) {
    for (uint32_t j = begin; j < end;) {
        uint32_t frame = blockFrame + j;
        TickOfFrame at = tickOf(frame);
        uint32_t stretchEnd = j + std::min(end - j, kSamplesPerTick - frame % kSamplesPerTick);
        body(TickStretch{j, stretchEnd, at.tick, at.tickStarts});
        j = stretchEnd;
    }
}

// A note segment of an instrument: from a note-on to its next note-on, or to the end of the
// render. The note-on clears the voice, so what the voice does over the segment follows from
// its note, the tick of its first release and its length alone.
struct NoteSegment {
    uint32_t start;  // the frame of its note-on
    uint32_t frames;
    uint32_t releaseFrames;  // from the note-on to the first release; kNoRelease: none in it
    uint8_t note;
};

constexpr uint32_t kNoRelease = UINT32_MAX;

// The segments of an instrument that begin within the first `frames` frames.
std::vector<NoteSegment> noteSegments(const SongData& song, int instrument, uint32_t frames);
