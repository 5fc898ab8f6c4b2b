/*
 * Passes each MIDI event on with note-on velocities reshaped, and derives store values from the
 * stream. The constructor finds the store objects, registers the listeners and fills the setting
 * mirrors; afterwards objectChanged either refreshes a mirror or wakes the consumers for a pedal.
 * processMidiEvents first compares the source switches with the store, then takes the events in
 * order, handing controllers to controlChange, and writes XMod and the last key once at the end.
 * The held-key table, the released-under-sustain marks, the count and the sustain state must
 * change together, because a key released under sustain still counts as held.
 */
#include "platform/midi/MidiXModBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "platform/blocks/BlockPrepareContext.h"
#include "platform/model/ModelSets.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

/** User id of the pedal objects (a change wakes the block). */
constexpr int kPedalUserId = 0;
/** User id of the velocity-curve, range and volume objects (a change is mirrored). */
constexpr int kSettingUserId = 1;
/** Controllers of the pedals, in the order sustain, soft, sostenuto. */
constexpr uint8_t kPedalControllers[3] = {64, 67, 66};

/** A store float truncated toward zero, its low 8 bits; NaN and huge values give 0. */
uint8_t lowByte(float value) noexcept
{
    // The mask wraps instead of clamping: 17.9 gives 17, 300 gives 44 and -1 gives 255.
    return static_cast<uint8_t>(truncatedInt32Or(value, 0) & 0xFF);
}

} // namespace

cMidiXModBlock::cMidiXModBlock(const cCreateArguments& args)
    : abcMidiFilter(args), fStore(args.fStore), fHandle(args.fObserverHandle)
{
    Model::iObserver* const self = this;
    fXModId = findOrCreateParam(fStore, "XMod", 0.0f, true);
    fModEnableId = findOrCreateFloat(fStore, "XModMidiModulationEnable", 1.0f);
    fAftertouchEnableId = findOrCreateFloat(fStore, "XModMidiAftertouchEnable", 0.0f);
    fCCEnableId = findOrCreateFloat(fStore, "XModMidiCCNumberEnable", 0.0f);
    fCCNumberId = findOrCreateFloat(fStore, "XModMidiCCNumber", 0.0f);
    fLearnId = findOrCreateFloat(fStore, "XModMidiCCNumberLearn", 0.0f);
    fPitchBendId = findOrCreateParam(fStore, "PitchBend", 0.5f, true);
    fPedalIds[0] = findOrCreateParam(fStore, "SustainPedalDown", 0.0f, true);
    fPedalIds[1] = findOrCreateParam(fStore, "SoftPedalDown", 0.0f, true);
    fPedalIds[2] = findOrCreateParam(fStore, "SostenutoPedalDown", 0.0f, true);
    // The user id given here is what objectChanged later branches on. Without a handle nothing is
    // registered, and the destructor then has nothing to remove.
    if (fHandle)
        for (const int id : fPedalIds)
            fStore->addListener(fHandle, id, kPedalUserId, self, false);
    fEventLedId = findOrCreateParam(fStore, "MidiEventLed", 0.0f, true);
    const int lastNoteOnId = findOrCreateParam(fStore, "MidiLastNoteOn", 0.0f, true);
    fResponseId = findOrCreateFloat(fStore, "GlobalVelocityResponse", 0.5f);
    fResponseMinId = findOrCreateFloat(fStore, "GlobalVelocityResponseMin", 0.0f);
    fResponseMaxId = findOrCreateFloat(fStore, "GlobalVelocityResponseMax", 1.0f);
    if (fHandle)
        for (const int id : {fResponseId, fResponseMinId, fResponseMaxId})
            fStore->addListener(fHandle, id, kSettingUserId, self, false);
    fRangeCCId = findOrCreateFloat(fStore, "VelocityRangeByMidiCCNumber", 17.0f);
    fRangeEnableId = findOrCreateFloat(fStore, "VelocityRangeByMidiCCNumberEnable", 0.0f);
    fVolumeCCId = findOrCreateFloat(fStore, "VolumeByMidiCCNumber", 7.0f);
    fVolumeEnableId = findOrCreateFloat(fStore, "VolumeByMidiCCNumberEnable", 0.0f);
    fVolumeValueId = findOrCreateFloat(fStore, "VolumeByMidiCCNumberValue", 1.0f);
    if (fHandle)
        for (const int id : {fRangeCCId, fRangeEnableId, fVolumeCCId, fVolumeEnableId})
            fStore->addListener(fHandle, id, kSettingUserId, self, false);
    fNoteOnCountId = findOrCreateFloat(fStore, "NoteOnCount", 0.0f);
    fTimeStampId = findOrCreateFloat(fStore, "TimeStamp", 0.0f);
    fLastNoteOn.init(fStore, lastNoteOnId, args.fParamObserverHandle);

    // A curve restored before the graph was built applies from the first note, not only after its next change.
    for (const int id : {fResponseId, fResponseMinId, fResponseMaxId, fRangeCCId, fRangeEnableId, fVolumeCCId,
                         fVolumeEnableId})
        applySetting(id, false);
}

cMidiXModBlock::~cMidiXModBlock()
{
    if (!fHandle)
        return;
    Model::iObserver* const self = this;
    // Each removal repeats the id, user id and observer of an addListener call in the constructor.
    // The observer is a raw pointer to this object, so a listener added there needs its
    // counterpart here.
    for (const int id : fPedalIds)
        fStore->removeListener(fHandle, id, kPedalUserId, self);
    for (const int id : {fResponseId, fResponseMinId, fResponseMaxId, fRangeCCId, fRangeEnableId, fVolumeCCId,
                         fVolumeEnableId})
        fStore->removeListener(fHandle, id, kSettingUserId, self);
}

void cMidiXModBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // A batch with events emits one event for each input event, and an empty one emits at most
    // three pedal messages. The sum covers both: a room of 64 reserves 130, a room of 512 reserves
    // 515.
    reserveEvents(std::max<size_t>(127, getPrepareContext().fMidiEventRoom) + fPedals.size());
}

// The object id alone selects the mirror, so the constructor and objectChanged share this path. An
// id that is not mirrored returns false, which objectChanged turns into an exception.
bool cMidiXModBlock::applySetting(int id, bool notify)
{
    const float value = fStore->getFloat(id);
    // Keeping the response strictly between 0 and 1 keeps the divisor in shapeVelocity above zero,
    // since that divisor runs from 1 - r at the softest velocity to r at the hardest.
    if (id == fResponseId)
        fResponse = value < 0.001f ? 0.001f : std::min(value, 0.999f);
    else if (id == fResponseMinId)
        fResponseMin = value;
    else if (id == fResponseMaxId)
        fResponseMax = value;
    else if (id == fRangeCCId)
        fRangeCC = lowByte(value);
    else if (id == fVolumeCCId)
        fVolumeCC = lowByte(value);
    else if (id == fRangeEnableId)
        fRangeOn = value != 0.0f; // a NaN counts as on
    else if (id == fVolumeEnableId)
    {
        fVolumeOn = value != 0.0f;
        // Switched off: full volume. At construction the stored volume is left as it was restored.
        if (!fVolumeOn && notify)
        {
            fVolume = 1.0f;
            fStore->setFloat(fVolumeValueId, 1.0f);
        }
    }
    else
        return false;
    return true;
}

void cMidiXModBlock::objectChanged(int id, int userId)
{
    if (userId != kSettingUserId)
    {
        // A pedal set from outside: the consumers pull this block so the change can leave as a controller.
        const float stamp = fStore->getFloat(fTimeStampId);
        // The range test comes before the cast because converting a float outside int32_t is
        // undefined. A negative, too large or NaN stamp wakes with time 0.
        wake(0, stamp >= 0.0f && stamp < 2147483648.0f ? static_cast<int32_t>(stamp) : 0);
        return;
    }
    if (!applySetting(id, true))
        TRACED_THROW(std::logic_error("cMidiXModBlock objectChanged unexpected change!"));
}

void cMidiXModBlock::publishCount() noexcept
{
    fStore->setFloat(fNoteOnCountId, static_cast<float>(fHeldCount));
}

uint8_t cMidiXModBlock::shapeVelocity(uint8_t velocity) const noexcept
{
    // In double, with a margin far below one step, so that outputs that are whole in exact arithmetic
    // (the neutral curve's v, the top of every curve) are not truncated one step low.
    const double r = fResponse;
    // Velocity must be at least 1, which the caller ensures by treating 0 as a note-off. The range
    // 1 … 127 maps to 0 … 1.
    const double x = static_cast<double>(velocity - 1) / 126.0;
    // A response of 0.5 gives y = x. With 0.75, velocity 64 has x = 0.5 and y = 0.375 / 0.5 =
    // 0.75, which over the full range scales to 94.5 and leaves as 95; with 0.25 it leaves as 32.
    const double y = r * x / ((2.0 * r - 1.0) * x + 1.0 - r);
    double w = fResponseMin + (static_cast<double>(fResponseMax) - fResponseMin) * y;
    if (fRangeOn)
    {
        const double q = fRangeValue;
        // The controller bends the result towards either end: q = 0.5 leaves w as it is, q = 0
        // gives 0 and q = 1 gives 1. The two branches meet at q = 0.5.
        w = q > 0.5 ? 1.0 - 2.0 * (1.0 - q) * (1.0 - w) : 2.0 * q * w;
    }
    // A minimum or maximum outside 0 … 1 would leave the byte's range: the velocity stays in 1 … 127.
    double scaled = w * 126.0 + 1e-9;
    // Written as a negated comparison so that a NaN from the settings also becomes 0, before the
    // cast to an integer.
    if (!(scaled >= 0.0))
        scaled = 0.0;
    scaled = std::min(scaled, 126.0);
    return static_cast<uint8_t>(static_cast<int32_t>(scaled) + 1);
}

void cMidiXModBlock::controlChange(uint8_t n, uint8_t d, bool& learn, bool& changed) noexcept
{
    // The fine byte is only stored; the value moves when the coarse byte arrives and uses the fine
    // byte kept from before. Coarse 127 with fine 127 gives 16383 / 16383 = 1. Until a fine byte
    // has been seen, the coarse byte alone is divided by 127.
    if (fModSwitch == 1)
    {
        if (n == 33)
            fModFine = d;
        else if (n == 1)
        {
            fModValue = fModFine != kNone ? static_cast<float>(d * 128 + fModFine) / 16383.0f
                                          : static_cast<float>(d) / 127.0f;
            changed = true;
        }
    }
    if (fCCSwitch == 1)
    {
        if (n == fCCNumber)
        {
            fCCValue = fCCFine != kNone ? static_cast<float>(d * 128 + fCCFine) / 16383.0f
                                        : static_cast<float>(d) / 127.0f;
            changed = true;
        }
        else if (n == fCCPartner)
            fCCFine = d;
    }
    // Controllers 32 … 63 are skipped because they carry the fine bytes of 0 … 31, so a fine byte
    // cannot be learned in place of its coarse partner.
    if (learn && !(n >= 32 && n <= 63))
    {
        fStore->setFloat(fCCNumberId, static_cast<float>(n));
        fStore->setFloat(fLearnId, 0.0f);
        // The state -1 matches neither on nor off, so the next batch resets this source and reads
        // the new number. Clearing learn lets only the first eligible controller of the batch be
        // taken.
        fCCSwitch = -1;
        learn = false;
    }
    if (fVolumeOn && n == fVolumeCC)
    {
        const float level = static_cast<float>(d) / 127.0f;
        // The level is squared, so the middle of the controller's travel is well below half: 64
        // gives about 0.504, stored as about 0.254.
        fVolume = level * level;
        fStore->setFloat(fVolumeValueId, fVolume);
    }
    if (fRangeOn && n == fRangeCC)
        fRangeValue = static_cast<float>(d) / 127.0f;
    // The keys released while the sustain pedal was down are let go when it comes up.
    const auto freeReleasedUnderSustain = [this] {
        int32_t released = 0;
        for (size_t k = 0; k < 128; ++k)
            if (fReleasedUnderSustain[k])
            {
                fReleasedUnderSustain[k] = false;
                fHeldKeys[k] = false;
                ++released;
            }
        if (released > 0)
        {
            fHeldCount = std::max(0, fHeldCount - released);
            publishCount();
        }
    };
    for (size_t p = 0; p < fPedals.size(); ++p)
    {
        if (n != kPedalControllers[p])
            continue;
        // Values 64 and above mean down. The state and its store object are set together, so the
        // comparison in a later empty batch does not send this pedal out again.
        fPedals[p] = d > 63;
        fStore->setFloat(fPedalIds[p], fPedals[p] ? 1.0f : 0.0f);
        if (p == 0 && !fPedals[p])
            freeReleasedUnderSustain();
    }
    // All notes off respects the sustain pedal: held keys are only marked as released, and the
    // count stays until they are let go. Controller 120 clears the keys at once, even with the
    // pedal down.
    if (n == 123 && fPedals[0])
    {
        for (size_t k = 0; k < 128; ++k)
            if (fHeldKeys[k])
                fReleasedUnderSustain[k] = true;
    }
    else if (n == 120 || n == 123)
    {
        fHeldKeys.fill(false);
        fReleasedUnderSustain.fill(false);
        fHeldCount = 0;
        publishCount();
    }
    if (n == 121)
    {
        fModValue = 0.0f;
        fAftertouchValue = 0.0f;
        if (fCCSwitch == 1)
        {
            if (fCCNumber >= 98 && fCCNumber <= 101)
            {
                fCCValue = 1.0f;
                fCCFine = kNone;
            }
            else if (fCCNumber == 1 || fCCNumber == 11 || (fCCNumber >= 64 && fCCNumber <= 67))
            {
                fCCValue = 0.0f;
                fCCFine = kNone;
            }
        }
        // The centre of the bend range, the same value a bend of 8192 produces.
        fStore->setFloat(fPitchBendId, 0.5f);
        // The reset lifts the sustain pedal as well: what it held goes now, or no later lift would free it.
        if (fPedals[0])
            freeReleasedUnderSustain();
        for (size_t p = 0; p < fPedals.size(); ++p)
        {
            fPedals[p] = false;
            fStore->setFloat(fPedalIds[p], 0.0f);
        }
        changed = true;
    }
}

void cMidiXModBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    if (input.fCount > 0)
    {
        const float led = fStore->getFloat(fEventLedId);
        // The counter runs 0 … 9998 and then starts again: 9998 + 1 gives 0. A negative, NaN or
        // larger stored value counts as 0, which also keeps the cast in range.
        const int32_t count = led >= 0.0f && led < 9999.0f ? static_cast<int32_t>(led) : 0;
        fStore->setFloat(fEventLedId, static_cast<float>((count + 1) % 9999));
    }
    else
    {
        // Only a batch without events compares the pedal objects with the known states. A
        // difference means the store was set from elsewhere, and it leaves as 127 or 0 on channel
        // 1.
        for (size_t p = 0; p < fPedals.size(); ++p)
        {
            const bool down = fStore->getFloat(fPedalIds[p]) > 0.5f;
            if (down == fPedals[p])
                continue;
            fPedals[p] = down;
            emit(PlugWrap::cMidiEvent{0, 0xB0, kPedalControllers[p], static_cast<uint8_t>(down ? 127 : 0), 0});
        }
    }

    bool changed = false;
    const bool modOn = fStore->getFloat(fModEnableId) > 0.5f;
    const bool aftertouchOn = fStore->getFloat(fAftertouchEnableId) > 0.5f;
    const bool ccOn = fStore->getFloat(fCCEnableId) > 0.5f;
    bool learn = fStore->getFloat(fLearnId) > 0.5f;
    // A switch that changes in either direction zeroes its source, so a value from before it was
    // turned off does not return when it is turned on.
    if (fModSwitch != static_cast<int8_t>(modOn))
    {
        fModSwitch = static_cast<int8_t>(modOn);
        fModValue = 0.0f;
        changed = true;
    }
    if (fAftertouchSwitch != static_cast<int8_t>(aftertouchOn))
    {
        fAftertouchSwitch = static_cast<int8_t>(aftertouchOn);
        fAftertouchValue = 0.0f;
        changed = true;
    }
    if (fCCSwitch != static_cast<int8_t>(ccOn))
    {
        fCCSwitch = static_cast<int8_t>(ccOn);
        fCCValue = 0.0f;
        fCCFine = kNone;
        changed = true;
    }
    if (fCCSwitch == 1)
    {
        const uint8_t c = lowByte(fStore->getFloat(fCCNumberId));
        // Controllers below 32 have their fine byte 32 higher, so 7 pairs with 39. The others get
        // -1, which no controller number equals.
        fCCPartner = c < 32 ? c + 32 : -1;
        if (c != fCCNumber)
        {
            fCCValue = 0.0f;
            fCCFine = kNone;
            fCCNumber = c;
            changed = true;
        }
    }

    bool hadNoteOn = false;
    uint8_t lastKey = 0;
    // The event is a copy, so rewriting its velocity leaves the input batch untouched.
    for (PlugWrap::cMidiEvent event : input.events())
    {
        const int32_t kind = event.fStatus & 0xF0;
        const uint8_t key = event.fData1 & 0x7F;
        if (kind == 0x90 && event.fData2 > 0)
        {
            // A key struck again without a release is counted once, because its one release takes
            // only one off the count.
            if (!fHeldKeys[key])
            {
                ++fHeldCount;
                publishCount();
            }
            fHeldKeys[key] = true;
            // Striking the key again cancels its earlier release, or lifting the pedal would free
            // a key that is still down.
            fReleasedUnderSustain[key] = false;
            event.fData2 = shapeVelocity(event.fData2);
            hadNoteOn = true;
            lastKey = key;
        }
        else if (kind == 0x80 || kind == 0x90)
        {
            // A note-on with velocity 0 arrives here as a release. Releases of keys not marked as
            // held leave the count alone.
            if (fHeldKeys[key])
            {
                if (!fPedals[0])
                {
                    fHeldCount = std::max(0, fHeldCount - 1);
                    publishCount();
                    fHeldKeys[key] = false;
                }
                else
                    fReleasedUnderSustain[key] = true;
            }
        }
        else if (kind == 0xD0)
        {
            if (fAftertouchSwitch == 1)
            {
                fAftertouchValue = static_cast<float>(event.fData1) / 127.0f;
                changed = true;
            }
        }
        else if (kind == 0xE0)
        {
            int32_t bend = event.fData2 * 128 + event.fData1;
            // The top bend is raised by one so that it reaches exactly 1, while the centre 8192
            // stays exactly 0.5.
            if (bend == 16383)
                bend = 16384;
            fStore->setFloat(fPitchBendId, static_cast<float>(bend) / 16384.0f);
        }
        else if (kind == 0xB0)
            controlChange(event.fData1, event.fData2, learn, changed);
        emit(event);
    }

    if (changed)
    {
        // The three sources add up and are capped, so 0.8 from the wheel and 0.5 from aftertouch
        // give 1.
        fXMod = std::min(1.0f, fModValue + fAftertouchValue + fCCValue);
        fStore->setFloat(fXModId, fXMod);
    }
    if (hadNoteOn)
        fLastNoteOn = static_cast<float>(lastKey);
}

pBlock createMidiXModBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiXModBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiXModBlock>(args);
}

} // namespace Block
