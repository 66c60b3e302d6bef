/*
 * Turns an instrument's pattern data into NoteCodes, and these into voice changes, per-sample
 * headers and note segments. A tick goes through noteCode and applyNoteCode, which changes the
 * voice; the header writers spread a voice's state over samples, and silenceIfFinished or
 * settleReplayedVoice ends its note. noteSegments reads the same codes without a voice. State
 * lives only in the caller's VoiceRecord, so ticks must be applied in order.
 */
#include "engine/sequencer.h"

#include <algorithm>

#include "units/envelope.h"

uint8_t noteCode(const SongData& song, int instrument, uint32_t tick) {
    uint8_t pattern = song.patternList[kPatternsPerTrack * instrument + tick / kTicksPerPattern];
    return song.patternTable[kTicksPerPattern * pattern + tick % kTicksPerPattern];
}

bool applyNoteCode(VoiceRecord& voice, uint8_t code, uint32_t clearedSlots) {
    if (code == kHoldCode) return false;
    voice.releaseCount.bits += 1;  // wraps around as a 32-bit integer
    if (!isNoteOn(code)) return false;
    // Drops the count just added above: a note-on starts with no releases.
    voice.releaseCount = {};
    for (int slot = 0; slot < kSlotsPerVoice; ++slot) {
        if (clearedSlots & (1u << slot)) voice.slots[slot] = UnitSlot{};
    }
    voice.note.setI(code);
    return true;
}

bool fetchNote(const SongData& song, VoiceRecord& voice, int instrument, uint32_t tick, uint32_t clearedSlots) {
    return applyNoteCode(voice, noteCode(song, instrument, tick), clearedSlots);
}

void writeHeaders(VoiceHeader* headers, uint32_t first, uint32_t end, const VoiceHeader& header) {
    // An empty range must not reach the write below, which would overwrite a header outside it.
    if (first == end) return;
    headers[first] = header;
    std::fill(headers + first + 1, headers + end, VoiceHeader{header.note, header.releaseCount, false});
}

void writeHeadersUntilSilent(VoiceHeader* headers, uint32_t first, uint32_t silentFrom, uint32_t end,
                             const VoiceHeader& sounding) {
    writeHeaders(headers, first, silentFrom, sounding);
    // The note-on passes to the silent part only when the sounding part is empty: with first and
    // silentFrom both 0, sample 0 has note 0 yet still shows the note-on.
    writeHeaders(headers, silentFrom, end, {0, sounding.releaseCount, sounding.noteOn && silentFrom == first});
}

bool voiceFinished(const VoiceRecord& voice) {
    return (voice.slots[0].fields[EnvelopeSlot::kStage].bits & 0xFF) == kStageFinished;
}

void silenceIfFinished(VoiceRecord& voice) {
    if (voiceFinished(voice)) voice.note.setI(0);
}

void settleReplayedVoice(VoiceRecord& voice, uint32_t played, uint32_t silentFrom) {
    if (played >= silentFrom) voice.note.setI(0);
}

VoiceHeader startGlobalVoice(VoiceRecord& global) {
    global.note.setI(kGlobalVoice);
    return sampleHeader(global);
}

std::vector<NoteSegment> noteSegments(const SongData& song, int instrument, uint32_t frames) {
    std::vector<NoteSegment> segments;
    uint32_t ticks = (frames + kSamplesPerTick - 1) / kSamplesPerTick;
    for (uint32_t tick = 0; tick < ticks; ++tick) {
        uint8_t code = noteCode(song, instrument, tick);
        // Only the first release counts; one before any note-on belongs to no segment.
        if (isRelease(code) && !segments.empty() && segments.back().releaseFrames == kNoRelease) {
            segments.back().releaseFrames = tick * kSamplesPerTick - segments.back().start;
        }
        if (!isNoteOn(code)) continue;
        if (!segments.empty()) segments.back().frames = tick * kSamplesPerTick - segments.back().start;
        // Length 0 stands until the next note-on, or the end of the render, fills it in.
        segments.push_back({tick * kSamplesPerTick, 0, kNoRelease, code});
    }
    if (!segments.empty()) segments.back().frames = frames - segments.back().start;
    return segments;
}
