#pragma once
// The one rule that turns a latency value in seconds into samples, shared by
// the audio engine's latency query and the blocks that delay their audio.

/** Samples for a latency value: >= 0 is seconds (rounded to nearest); between -1 and 0 is seconds
    rounded up to a multiple of 64; -1 or less counts 64-sample batches. NaN gives 0. */
int getLatencySamples(float value, float sampleRate) noexcept;
