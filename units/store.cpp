// Store: writes a scaled copy of the top into a field of the voice's own UnitSlots.
#include "units/units.h"

// The target cell was resolved from the field index when the engine was made.
// Store writes also while its voice is silent.
void runStore(VoiceRecord&, PreparedUnit& unit, SignalStack& stack, Engine&) {
    unit.target->setF(modulationValue(unit.param[0], stack.top()));
}
