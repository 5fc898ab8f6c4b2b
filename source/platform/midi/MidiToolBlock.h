#pragma once
// The MIDI tool block ("cMidiTool"): a general MIDI utility between two MIDI
// blocks. It can drop everything, all notes, notes outside a key range or
// whole channels; transpose notes while keeping every note-on paired with its
// note-off (across the sustain pedal and controllers 120, 121 and 123 too):
// each input note remembers the output note and channel it left as, and its
// note-off goes there whatever the range, mask, key switch, transpose or
// channel map are by then; all-notes-off and all-sound-off always pass;
// turn key presses into controller messages (key switches); follow one
// controller or the pitch bend into store objects; re-map channels; and
// report each key's velocity and the last other message to the window.
//
// Every setting is a store parameter under the block's prefix, kept in step
// through the synced-parameter base and delivered at the start of each batch.
// The argument text only switches window feedback on: "hasKeyFeedback" makes
// one object per key and channel, "hasFullFeedback" also the last status and
// data bytes.
//
// "ParamRef" is a saved float used as a store id: the followed value is
// written through it only while it names an existing float object, so a
// preset cannot overwrite a text object or reach past the store.
//
// Audio thread only. Note state lives in fixed per-channel tables; prepare
// reserves room for everything one batch can emit, so nothing is allocated
// while processing.

#include <array>
#include <cstdint>

#include "platform/midi/ModelSyncedParameters.h"
#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

class cMidiToolBlock final : public abcMidiFilter, public abcModelSyncedParameters
{
public:
    /** Synced parameters: the twelve settings, then the sixteen channel-matrix entries. */
    static constexpr int32_t kSyncedCount = 28;
    /** Index of "ChannelMatrix01". */
    static constexpr int32_t kFirstMatrixIndex = 12;

    explicit cMidiToolBlock(const cCreateArguments& args);
    ~cMidiToolBlock() override;

    /** Base preparation, then room for every event one batch can make (flushes included). */
    void prepare(float sampleRate) override;

    /** Ends the sounding notes of channel (-1: every channel), only those released under the pedal when
        onlyReleased; without onlyReleased also lifts a held pedal. Events carry time. */
    void flushNotes(int32_t channel, bool onlyReleased, int32_t time) noexcept;
    /** Lifts the pedal of each channel the mask or key-switch mode now stops, with the notes it held. */
    void liftBlockedPedals() noexcept;
    /** Rebuilds the output channel of each input channel from the channel-matrix entries. */
    void updateChannelMatrix() noexcept;

    /** True when the argument asked for key feedback ("hasKeyFeedback" or "hasFullFeedback"). */
    bool hasKeyFeedback() const noexcept { return fHasKeyFeedback; }
    /** True when the argument asked for full feedback. */
    bool hasFullFeedback() const noexcept { return fHasFullFeedback; }

protected:
    void processMidiEvents(const cMidiBatch& input) noexcept override;
    void onSyncedParamChanged(int32_t index, int32_t type, int32_t id) override;
    void accessSyncedParam(int32_t index, const char** name, void* valueOut, const void* valueIn, int32_t* type,
                           float* defaultValue) override;

private:
    /** Writes value into the object "ParamRef" names, when that is an existing float object. */
    void writeParamRef(float value) noexcept;
    /** One input event through mask, range, key switch, note tracking and the followed controller. */
    void processEvent(PlugWrap::cMidiEvent event, uint32_t begin, uint32_t end, bool rangeActive) noexcept;
    /** Sends the note-off of the note input index (channel * 128 + key) became, and forgets it. */
    void endNote(size_t index, int32_t time, uint8_t velocity) noexcept;
    /** The key feedback and the last other message, over every output event. */
    void reportFeedback() noexcept;
    /** The member of synced index (a bool or a float), null for another index. */
    void* memberOf(int32_t index) noexcept;

    static size_t at(int32_t channel, int32_t note) noexcept { return static_cast<size_t>(channel * 128 + note); }

    // Synced members.
    bool fBlockAll = false;
    bool fBlockNotes = false;
    float fRangeBegin = 0.0f;
    float fRangeEnd = 127.0f;
    bool fReset = false;
    bool fFixNoteOnNoteOff = true;
    float fTranspose = 0.0f;
    float fChannelBlockMask = 0.0f;
    float fCCNumberToParam = -1.0f;
    float fParamOutput = 0.0f;
    float fParamRef = -1.0f;
    bool fKeySwitchMode = false;
    std::array<float, 16> fChannelMatrix{};

    static constexpr uint8_t kNone = 255;

    // Per input channel and key: the output note and channel its sounding note left as (kNone: none).
    std::array<uint8_t, 16 * 128> fOutNote{};
    std::array<uint8_t, 16 * 128> fOutChannel{};
    // Per input channel and key: further strikes sounding on that same output note, each owed a note-off.
    std::array<uint8_t, 16 * 128> fStacked{};
    std::array<bool, 16 * 128> fReleased{};
    std::array<bool, 16> fSustain{};
    int32_t fLastTranspose = 0;

    std::array<int32_t, 16> fChannelMap{};

    // Window feedback.
    bool fHasKeyFeedback = false;
    bool fHasFullFeedback = false;
    std::array<int32_t, 128 * 16> fKeyFeedbackIds{};
    int32_t fLastStatusId = -1;
    int32_t fLastData1Id = -1;
    int32_t fLastData2Id = -1;

    int32_t fResetId = -1;
    int32_t fParamOutputId = -1;
    bool fConstructing = true;
};

/** Makes a cMidiToolBlock. */
pBlock createMidiToolBlock(const cCreateArguments& args);

} // namespace Block
