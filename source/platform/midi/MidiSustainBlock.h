#pragma once
// The sustain block ("cMidiSustain"): applies the sustain pedal (controller
// 64) itself, for consumers that ignore it. While a channel's pedal is down
// its note-offs are held back; when the pedal goes up the held note-offs
// leave. All-notes-off and all-sound-off (controllers 123 and 120) pass at
// once and send the channel's held note-offs before them, so a stop never
// leaves a note sounding. Reset all controllers (121) lifts the pedal and
// passes on. The pedal messages never leave. A release of a key also sends that key's
// held note-offs of every other channel.
//
// Audio thread only, no store. Held note-offs are counted per key and
// channel, so a key struck any number of times under the pedal gets as many
// note-offs when it lifts; should one batch's releases outgrow the room
// reserved in prepare, the channel's all-notes-off ends the rest. Nothing is
// allocated while processing.

#include <array>
#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

class cMidiSustainBlock final : public abcMidiFilter
{
public:
    /** Held note-offs one batch can send before a channel's all-notes-off ends the rest. */
    static constexpr size_t kReleaseRoom = 128 * 16 * 4;

    explicit cMidiSustainBlock(const cCreateArguments& args);

    /** Base preparation, then room for a pedal-up that releases the held note-offs. */
    void prepare(float sampleRate) override;

protected:
    void processMidiEvents(const cMidiBatch& input) noexcept override;

private:
    /** Sends the held note-offs of key on every channel, in channel order, at time. */
    void release(uint8_t key, int32_t time) noexcept;
    /** Sends the held note-offs of key on channel at time; those beyond the room mark the channel. */
    void releaseHeld(int32_t key, int32_t channel, int32_t time) noexcept;
    /** An all-notes-off for each channel whose held note-offs did not all fit this batch. */
    void endOverflow(int32_t time) noexcept;
    /** Channel's pedal goes up at time: the note-offs it held of keys no longer down leave. */
    void pedalUp(int32_t channel, int32_t time) noexcept;

    std::array<bool, 16> fPedalDown{};
    std::array<bool, 16> fOverflowed{};
    std::array<uint8_t, 16> fLastPedal{};
    std::array<uint8_t, 128 * 16> fNoteOnCount{};
    // Per key and channel: how many note-offs wait for the pedal, and the status and velocity of the first.
    std::array<uint32_t, 128 * 16> fHeldCount{};
    std::array<uint8_t, 128 * 16> fHeldStatus{};
    std::array<uint8_t, 128 * 16> fHeldVelocity{};
};

/** Makes a cMidiSustainBlock. */
pBlock createMidiSustainBlock(const cCreateArguments& args);

} // namespace Block
