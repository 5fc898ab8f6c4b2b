#pragma once
// The note feedback block ("cMidiNoteToFeedback"): lets every event through
// uncopied and reports each note-on to the window through one store float
// per key, prefix + "Note_<key>": its integer part counts the hits 1 … 1000
// and round again, its fraction is velocity / 127 × 0.999, so the object
// changes on every hit and still shows how hard it was.
//
// Audio thread only: no copy of the events and no allocation per batch.

#include <array>
#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

class cMidiNoteTriggedFeedbackBlock final : public abcBlock
{
public:
    explicit cMidiNoteTriggedFeedbackBlock(const cCreateArguments& args);

    /** Does nothing. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Hands out the input's batch of the request's time stamp (once per stamp) and counts its note-ons. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the consumers of "outMidi" once per batch. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

private:
    std::array<Model::cFloatWrap, 128> fNotes;
    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection* fOutput = nullptr;
    int32_t fLastTimeStamp = -1;
};

/** Makes a cMidiNoteTriggedFeedbackBlock. */
pBlock createMidiTriggedFeedbackBlock(const cCreateArguments& args);

} // namespace Block
