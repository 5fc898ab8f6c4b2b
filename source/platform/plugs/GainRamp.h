#pragma once
// The gain stage the gain plugs share: moves a current gain towards a target
// and applies it to one or two channel buffers in place.

#include <cstdint>

/**
 * Applies currentGain, moving it towards targetGain, to frames samples of left
 * and of right when it is a separate buffer (equal pointers: one channel,
 * scaled once). All in single precision; safe on the audio thread.
 *
 * A target within 1e-9 of 0 or 1 counts as exactly that. When the gain is
 * within 0.0001 of the target it settles there: gain 1, bypass or silent
 * leave the buffers; gain 0 clears them and sets silent; any other gain
 * multiplies. Further away it ramps: silent or bypass leave the buffers and
 * move the gain once by (target - gain) * blockCoefficient; otherwise every
 * group of 4 samples takes a step (target - g) * rampCoefficient, its samples
 * scaled by g + step * {0, 0.25, 0.5, 0.75}. A frame count that is not a
 * multiple of 4 ends with a short group: its samples get the same factors,
 * and the gain advances by the part of the step they covered, so the ramp
 * goes on without a jump. Nothing past frames is read or written.
 */
void applyGainRamp(int32_t frames, bool bypass, bool& silent, float* left, float* right, float& currentGain,
                   float targetGain, float rampCoefficient, float blockCoefficient) noexcept;
