#pragma once
// The note count block ("cMidiNoteCount"): lets every event through uncopied
// while it counts the held keys (with the sustain pedal) into "NoteOnCount",
// advances "MidiEventLed" every batch while keys are held and, given a key
// map (a CSV text: a header naming "MasterMapNoteNr", "InternalId" and
// "KitPieceSlot", one skipped row, then one row per key), flashes the drum
// object "Sampler_<drum>_MidiFeedback" and the stroke-type object
// "StrokeType_<n>_ListFlash" of every struck key for the window. The tables
// ignore the MIDI channel.
//
// Audio thread only: table updates and a few store writes per batch.

#include <array>
#include <cstdint>
#include <string>

#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

/** What a note count key map gives: per key, the drum index (0 … 17) and the stroke-type index. */
struct cNoteCountKeyMap
{
    std::array<uint8_t, 128> drum{};
    std::array<uint8_t, 128> strokeType{};
};

/** Reads a key map text (rows 0 header, 1 skipped, then entries); rows with an unknown drum or a key outside 0 … 127 are skipped. */
cNoteCountKeyMap parseNoteCountKeyMap(const std::string& text);

class cMidiNoteCountBlock final : public abcBlock
{
public:
    /** Drum objects, in drum-index order. */
    static constexpr int32_t kDrumCount = 18;
    /** Stroke-type objects 0 … 80. */
    static constexpr int32_t kStrokeTypeCount = 81;

    explicit cMidiNoteCountBlock(const cCreateArguments& args);

    /** Does nothing. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Hands out the input's batch of the request's time stamp (once per stamp) and counts it. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the consumers of "outMidi" once per batch. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

private:
    /** Releases key when held: the count falls (with the pedal up) or the key waits for the pedal. */
    void noteOff(int32_t key) noexcept;
    /** Forgets every held key. */
    void clearHeld() noexcept;

    Model::pStore fStore;
    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection* fOutput = nullptr;
    int32_t fLastTimeStamp = -1;

    std::array<bool, 128> fHeld{};
    std::array<bool, 128> fReleasedUnderSustain{};
    int32_t fCount = 0;
    bool fSustain = false;
    bool fHasKeyMap = false;
    cNoteCountKeyMap fKeyMap;
    std::array<int, kDrumCount> fDrumIds{};
    std::array<int, kStrokeTypeCount> fStrokeTypeIds{};
    float fDrumFlash = 0.0f;
    float fStrokeTypeFlash = 0.0f;
    int fMidiEventLedId = -1;
    int fNoteOnCountId = -1;
};

/** Makes a cMidiNoteCountBlock. */
pBlock createMidiNoteCountBlock(const cCreateArguments& args);

} // namespace Block
