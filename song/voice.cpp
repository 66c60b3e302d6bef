/*
 * Turns a flat cell index into a reference to the record's own storage.
 */
#include "song/voice.h"

Cell& VoiceRecord::cell(int index) {
    if (index == kReleaseCountCell) return releaseCount;
    if (index == kNoteCell) return note;
    if (index < kOutputBlockCell) {
        // Index 13 gives 11: slot 1, field 3.
        int field = index - kFirstSlotCell;
        return slots[field / kCellsPerSlot].fields[field % kCellsPerSlot];
    }
    Cell* output_cells[] = {&output.auxLeft, &output.auxRight, &output.mainLeft, &output.mainRight};
    return *output_cells[index - kOutputBlockCell];
}
