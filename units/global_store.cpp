// GlobalStore: writes a scaled copy of the top into a cell of any voice record, by which one
// instrument modulates another.
#include "units/units.h"

// The target cell was resolved from the byte offset when the engine was made.
void runGlobalStore(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine&) {
    if (voice.note.i() == 0) return;  // a silent voice leaves the target as it was
    unit.target->setF(modulationValue(unit.param[0], stack.top()));
}
