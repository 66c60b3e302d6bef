/*
 * Maps a flat cell index onto a voice record's fields, and resets a record for a new note.
 */
#include "engine/voice.h"

Cell& VoiceRecord::cell(int index) {
    if (index == kReleaseCountCell) return releaseCount;
    if (index == kNoteCell) return note;
    if (index < kOutputBlockCell) {
        int field = index - kFirstSlotCell;
        return slots[field / kCellsPerSlot].fields[field % kCellsPerSlot];
    }
    // In index order: kOutputBlockCell + 2, for example, is mainLeft.
    Cell* output_cells[] = {&output.auxLeft, &output.auxRight, &output.mainLeft, &output.mainRight};
    return *output_cells[index - kOutputBlockCell];
}

// Slots in [keepFrom, keepTo) survive; equal bounds clear every slot. The output cells are left as
// they are.
void VoiceRecord::clearForNoteOn(int keepFrom, int keepTo) {
    releaseCount = {};
    note = {};
    for (int slot = 0; slot < kSlotsPerVoice; ++slot) {
        if (slot < keepFrom || slot >= keepTo) slots[slot] = UnitSlot{};
    }
}
