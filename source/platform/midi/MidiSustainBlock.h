#pragma once
// The sustain block ("cMidiSustain"): applies the sustain pedal (controller
// 64) itself, for consumers that ignore it. While a channel's pedal is down
// its note-offs are held back and an all-notes-off (controller 123) waits;
// when the pedal goes up the held note-offs leave, then the all-notes-off.
// The pedal messages never leave. A release of a key also sends that key's
// held note-offs of every other channel.
//
// Audio thread only, no store. The held lists have room reserved at
// construction; a key held back more often than that keeps its first
// note-offs and drops the rest, so nothing is allocated while processing.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

class cMidiSustainBlock final : public abcMidiFilter
{
public:
    /** Note-offs held back per key and channel. */
    static constexpr size_t kHeldReserve = 16;

    explicit cMidiSustainBlock(const cCreateArguments& args);

    /** Base preparation, then room for a pedal-up that releases every held note-off. */
    void prepare(float sampleRate) override;

protected:
    void processMidiEvents(const cMidiBatch& input) noexcept override;

private:
    /** Sends the held note-offs of key on every channel, in channel order, at time. */
    void release(uint8_t key, int32_t time) noexcept;
    /** The held note-offs of key on channel. */
    std::vector<PlugWrap::cMidiEvent>& held(int32_t key, int32_t channel) noexcept
    {
        return fHeld[static_cast<size_t>(key * 16 + channel)];
    }

    std::array<bool, 16> fPedalDown{};
    std::array<bool, 16> fAllNotesOffPending{};
    std::array<uint8_t, 16> fLastPedal{};
    std::array<uint8_t, 128 * 16> fNoteOnCount{};
    std::vector<std::vector<PlugWrap::cMidiEvent>> fHeld;
};

/** Makes a cMidiSustainBlock. */
pBlock createMidiSustainBlock(const cCreateArguments& args);

} // namespace Block
