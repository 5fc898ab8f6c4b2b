#pragma once
// A musical clock in bars for tempo-synchronised effect blocks: it runs at the
// host's tempo sample by sample and is pulled onto the host's own position
// only when the host position moves and lies 0.025 bar or more away, so
// modulation stays smooth while the host plays and follows loops and jumps.
// A bar is four quarter notes whatever the time signature.
//
// A value member of its block; used on the audio thread only. It reads the
// engine's transport keys "HostTempo", "HostPositionBeat" and
// "HostPositionFrac" (a key the store lacks reads as 0). A tempo that is no
// number or not above 0 leaves the clock at its last real tempo, and a
// position that is no number is passed over, so one bad transport write
// never stops or poisons the clock.

#include <cstdint>

#include "platform/model/Model.h"

class cHostTempoFollower
{
public:
    /** Keeps the store and looks up the three transport keys (creates none). */
    explicit cHostTempoFollower(const Model::pStore& store);

    /** Returns the bar position at the start of the next frames, then advances the clock over them. */
    double advance(int32_t frames) noexcept;

    /** The clock's own position in bars (never wrapped). */
    double getRunningPosition() const noexcept { return runningPosition; }

    /** 1 / sample rate, written by the owner's prepare (44100 Hz until then). */
    double secondsPerFrame = 1.0 / 44100.0;
    /** Bars per second: tempo / 240, refreshed by every advance that reads a real tempo. */
    double rate = 2.0;

private:
    /** The key's value, 0 when the store has no such key. */
    float read(int id) const noexcept;

    Model::pStore store;
    int tempoId = -1;
    int beatId = -1;
    int fractionId = -1;
    double lastHostPosition = -1.0;
    double runningPosition = 0.0;
};
