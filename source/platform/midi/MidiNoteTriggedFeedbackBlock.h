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

class cMidiNoteTriggedFeedbackBlock final : public abcMidiFilter
{
public:
    explicit cMidiNoteTriggedFeedbackBlock(const cCreateArguments& args);

private:
    /** Counts the note-ons of the input's batch, which passes on uncopied (a repeated stamp's request is untouched). */
    void processMidiEvents(const cMidiBatch& input) noexcept override;

    std::array<Model::cFloatWrap, 128> fNotes;
};

/** Makes a cMidiNoteTriggedFeedbackBlock. */
pBlock createMidiTriggedFeedbackBlock(const cCreateArguments& args);

} // namespace Block
