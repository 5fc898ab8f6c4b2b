#pragma once
// The store-wide queue of 64-bit MIDI events: the MIDI recorder fills it on
// the audio thread and the window drains it, neither waiting for the other.

#include "platform/model/Model.h"
#include "platform/model/ModelLockFreeRing.h"

namespace Model
{

class cMidiScratchPad : public iMidiScratchPad
{
public:
    /** Number of events the pad holds. */
    static constexpr int kCapacity = 32768;

    cMidiScratchPad() : ring(kCapacity) {}

    void clear() override;
    int push(const uint64_t* event) override;
    bool pop(uint64_t* out) override;
    int count() override;
    int capacity() override { return kCapacity; }

private:
    cLockFreeRing ring;
};

} // namespace Model
