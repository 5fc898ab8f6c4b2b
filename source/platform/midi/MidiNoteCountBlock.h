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

class cMidiNoteCountBlock final : public abcMidiFilter
{
public:
    /** Drum objects, in drum-index order. */
    static constexpr int32_t kDrumCount = 18;
    /** Stroke-type objects 0 … 80. */
    static constexpr int32_t kStrokeTypeCount = 81;

    explicit cMidiNoteCountBlock(const cCreateArguments& args);

private:
    /** Counts the input's batch, which passes on uncopied (a repeated stamp's request is left as it came). */
    void processMidiEvents(const cMidiBatch& input) noexcept override;
    /** Releases key when held: the count falls (with the pedal up) or the key waits for the pedal. */
    void noteOff(int32_t key) noexcept;
    /** Frees the keys released while the pedal was down: the pedal goes up. */
    void freeReleasedUnderSustain() noexcept;
    /** Forgets every held key. */
    void clearHeld() noexcept;

    Model::pStore fStore;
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
