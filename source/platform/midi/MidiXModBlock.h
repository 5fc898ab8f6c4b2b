#pragma once
// The cross-modulation block ("cMidiXMod"): passes every event on, reshapes
// note-on velocities through the instrument's velocity curve, and turns the
// stream into instrument-wide store values: "XMod" (modulation wheel, channel
// aftertouch and one chosen, learnable controller), "PitchBend", the three
// pedals, a volume from a chosen controller, the held-key count
// ("NoteOnCount"), the last note played and an activity counter. Pedal states
// set in the store (from the window) leave as controller messages on channel 1.
//
// Its objects carry no block prefix: at most one such block per instance.
// The velocity-curve mirrors take the objects' values at construction and
// follow their changes, so a restored curve applies from the first note.
// Audio thread only; the output list has room reserved in prepare.

#include <array>
#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

class cMidiXModBlock final : public abcMidiFilter, public Model::iObserver
{
public:
    explicit cMidiXModBlock(const cCreateArguments& args);
    /** Removes the listeners the constructor added. */
    ~cMidiXModBlock() override;

    /** Base preparation, then room for a full batch plus the three pedal messages. */
    void prepare(float sampleRate) override;
    /** A pedal object changed: wake the consumers. A curve or controller setting changed: mirror it. */
    void objectChanged(int id, int userId) override;

private:
    /** Copies a setting into its mirror (false for an object it does not mirror); notify is false at construction. */
    bool applySetting(int id, bool notify);
    /** Works through one batch's input into its own events (a repeated stamp gets the same list). */
    void processMidiEvents(const cMidiBatch& input) noexcept override;
    /** The controller messages of the XMod sources, pedals, volume and velocity range. */
    void controlChange(uint8_t controller, uint8_t value, bool& learn, bool& changed) noexcept;
    /** The rewritten velocity of a note-on (1 … 127). */
    uint8_t shapeVelocity(uint8_t velocity) const noexcept;
    /** Writes the held-key count. */
    void publishCount() noexcept;

    static constexpr uint8_t kNone = 255;

    Model::pStore fStore;
    Model::ObserverHandle fHandle;

    // Object ids.
    int fXModId = -1;
    int fModEnableId = -1;
    int fAftertouchEnableId = -1;
    int fCCEnableId = -1;
    int fCCNumberId = -1;
    int fLearnId = -1;
    int fPitchBendId = -1;
    std::array<int, 3> fPedalIds{}; // sustain, soft, sostenuto
    int fEventLedId = -1;
    int fResponseId = -1;
    int fResponseMinId = -1;
    int fResponseMaxId = -1;
    int fRangeCCId = -1;
    int fRangeEnableId = -1;
    int fVolumeCCId = -1;
    int fVolumeEnableId = -1;
    int fVolumeValueId = -1;
    int fNoteOnCountId = -1;
    int fTimeStampId = -1;
    Model::cFloatWrap fLastNoteOn;

    // Mirrors of the velocity and volume settings.
    float fResponse = 0.5f;
    float fResponseMin = 0.0f;
    float fResponseMax = 1.0f;
    uint8_t fRangeCC = 17;
    bool fRangeOn = false;
    float fRangeValue = 0.5f;
    uint8_t fVolumeCC = 7;
    bool fVolumeOn = false;
    float fVolume = 1.0f;

    // XMod sources; a switch state of -1 is forgotten and re-read next batch.
    int8_t fModSwitch = 0;
    int8_t fAftertouchSwitch = 0;
    int8_t fCCSwitch = 0;
    float fModValue = 0.0f;
    float fAftertouchValue = 0.0f;
    float fCCValue = 0.0f;
    float fXMod = 0.0f;
    uint8_t fCCNumber = kNone;
    int32_t fCCPartner = -1;
    uint8_t fModFine = kNone;
    uint8_t fCCFine = kNone;

    // Pedal states in the order sustain, soft, sostenuto.
    std::array<bool, 3> fPedals{};

    // Note tracking.
    std::array<bool, 128> fHeldKeys{};
    std::array<bool, 128> fReleasedUnderSustain{};
    int32_t fHeldCount = 0;
};

/** Makes a cMidiXModBlock. */
pBlock createMidiXModBlock(const cCreateArguments& args);

} // namespace Block
