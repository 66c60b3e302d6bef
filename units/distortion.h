// Distortion: the fields of its UnitSlot, as other code names them.
#pragma once

// The Distortion's UnitSlot: the value it holds, the countdown to the next refresh, and
// driveMod, which other units write to modulate its drive.
struct DistortionSlot {
    static constexpr int kHeld = 0;
    static constexpr int kCountdown = 1;
    static constexpr int kDriveMod = 2;
};
