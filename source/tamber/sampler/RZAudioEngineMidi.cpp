// The drum sampler engine's MIDI input (controllers, sustain, sostenuto and
// soft pedal with their pedal-noise pseudo-notes, all-sound-off, all-notes-off, reset of the
// controllers) and the note handler that walks a note's keymap entries.
// Audio thread only.

#include <algorithm>
#include <cmath>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/sampler/RZAudioEngine.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{
// Controller numbers, used as indexes into fControllers. Sustain and sostenuto count as down from
// a value of 64 up. The soft pedal has that threshold only for its noise: softenedVelocity uses
// the value itself, so half-pedalling softens partly.
constexpr int32_t kSustain = 64;
constexpr int32_t kSostenuto = 66;
constexpr int32_t kSoftPedal = 67;

// The velocity curves of the slot keys: min + (max - min) x c / ((2c - 1) x + 1 - c).
float velocityCurve(float x, float minimum, float maximum, float c)
{
    // A flat range skips the curve, so c has no effect there. Otherwise x = 0.5 lands exactly on
    // c: with c = 0.75 the denominator is 0.5 x 0.5 + 0.25 = 0.5 and the shaped value 0.375 / 0.5
    // = 0.75. c = 0.5 gives a straight line.
    if (maximum == minimum)
        return maximum;
    const float denominator = (2.0f * c - 1.0f) * x + 1.0f - c;
    // The denominator reaches 0 at x = 0 with c = 1 and at x = 1 with c = 0; both then take the
    // upper end of the range instead of dividing 0 by 0.
    const float shaped = denominator != 0.0f ? x * c / denominator : 1.0f;
    return minimum + (maximum - minimum) * shaped;
}

int32_t clampVelocity(float value)
{
    // True only for a value that is not a number. std::clamp would pass it through, and converting
    // it to an integer is undefined, so it becomes the lowest velocity.
    if (!(value == value))
        return 1;
    return static_cast<int32_t>(std::clamp(value, 1.0f, 127.0f));
}

/** How a slot picks a note's layer, numbered as its stored "TrigStyle". */
enum class eTrigStyle : int32_t
{
    /** 0: a level from the velocity curve of the soft-pedalled velocity. */
    kByLevel = 0,
    /** 1: a layer velocity and a gain velocity (the response curves when enabled). */
    kByVelocityPair = 1,
    /** 2, and any other number: the velocity itself. */
    kByVelocity = 2,
};

// Maps the stored number by comparison instead of a cast, so that an unexpected one, negative
// included, still yields a listed style.
eTrigStyle trigStyleOf(int32_t stored) noexcept
{
    if (stored == 0)
        return eTrigStyle::kByLevel;
    return stored == 1 ? eTrigStyle::kByVelocityPair : eTrigStyle::kByVelocity;
}
} // namespace

// Kills the active voices that pass the test. A voice already in its kill fade is skipped, so its
// fade is not started over, and the test sees only voices that are still eligible. The scan stops
// at the smaller of the pool's count and its vector's size.
template <typename Test>
void cRZAudioEngine::killVoices(Test test) noexcept
{
    cAEVoicePool& pool = *fVoicePool;
    const int32_t voices = std::min(pool.fVoiceCount, static_cast<int32_t>(pool.fVoices.size()));
    for (int32_t i = 0; i < voices; ++i)
    {
        cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
        if (IsVoiceActive(voice) && !voice.fKillFade && test(voice))
            voice.Kill();
    }
}

// Sends a note-on for one noise and a note-off for its opposite, so that pressing a pedal sounds
// one and ends the group of the other; lifting swaps the numbers. Both go straight to HandleNote,
// so they leave no trace in the key counts or pedal marks.
void cRZAudioEngine::pseudoNotes(int32_t channel, int32_t onNote, int32_t offNote, int32_t time) noexcept
{
    PlugWrap::cMidiEvent on{.fSampleOffset = time,
                            .fStatus = static_cast<uint8_t>(0x90 | channel),
                            .fData1 = static_cast<uint8_t>(onNote),
                            .fData2 = 64,
                            .fReserved = 0};
    HandleNote(on, eAENoteKind::kPedalNoise);
    PlugWrap::cMidiEvent off = on;
    off.fStatus = static_cast<uint8_t>(0x80 | channel);
    off.fData1 = static_cast<uint8_t>(offNote);
    HandleNote(off, eAENoteKind::kPedalNoise);
}

// Keeps the per-channel key and pedal state and decides whether a note-off reaches HandleNote now
// or waits for a pedal lift. The masks on status and data keep the state indexes within 16
// channels and 128 notes.
void cRZAudioEngine::HandleMidiEvent(const PlugWrap::cMidiEvent& event) noexcept
{
    const int32_t t = event.fSampleOffset;
    if (gTraceFlag && (t < -1 || t > 64))
        trace("Midi msg: %d(%x)\t%d(%02x): %d(%02x), %d(%02x), %d(%02x)", t, static_cast<unsigned>(t), event.fStatus,
              event.fStatus, event.fData1, event.fData1, event.fData2, event.fData2, event.fReserved, event.fReserved);
    const int32_t channel = event.fStatus & 0x0F;
    const int32_t n = event.fData1 & 0x7F;
    switch (event.fStatus & 0xF0)
    {
    case 0x80:
        // Set to zero, not counted down: after two note-ons for the same key, one note-off means
        // the key is up.
        fNoteDownCount[channel][n] = 0;
        // Sustain is asked first. The note-off is only remembered, and a sostenuto mark stays
        // untouched, so that liftSustain can see that the other pedal still holds the note.
        if (fControllers[channel][kSustain] >= 64)
        {
            fNoteSustained[channel][n] = 1;
            return;
        }
        // The mark stays set while sostenuto holds the note; it is what makes liftSostenuto
        // release it later.
        if (fControllers[channel][kSostenuto] >= 64 && fNoteSostenuto[channel][n] != 0)
            return;
        HandleNote(event, eAENoteKind::kPlayed);
        fNoteSostenuto[channel][n] = 0;
        return;
    case 0x90:
        // A note-on of velocity 0 is a note-off in MIDI. The status is rewritten before the call,
        // so the recursion is one level deep.
        if (event.fData2 == 0)
        {
            PlugWrap::cMidiEvent off = event;
            off.fStatus = static_cast<uint8_t>(0x80 | channel);
            HandleMidiEvent(off);
            return;
        }
        // The key is down again, so a sustain lift must not release it; its next note-off sets the
        // mark anew if the pedal is still down.
        fNoteSustained[channel][n] = 0;
        fNoteDownCount[channel][n] = static_cast<uint8_t>(fNoteDownCount[channel][n] + 1);
        // With the pedal down the note is walked twice: first for the slots' pedal-down samples,
        // then for the normal ones. Slots without a pedal-down sample drop out of the first walk
        // in chooseLayerKind.
        if (fControllers[channel][kSustain] >= 64)
            HandleNote(event, eAENoteKind::kPedalDown);
        HandleNote(event, eAENoteKind::kPlayed);
        return;
    case 0xB0:
        handleController(event);
        return;
    default:
        return;
    }
}

// Acts on a controller change while fControllers still holds the old value, and stores the new one
// last. The lift handlers depend on that order.
void cRZAudioEngine::handleController(const PlugWrap::cMidiEvent& event) noexcept
{
    const int32_t channel = event.fStatus & 0x0F;
    const int32_t c = event.fData1 & 0x7F;
    const int8_t v = static_cast<int8_t>(event.fData2);
    const int8_t previous = fControllers[channel][c];
    // Only crossing 64 counts: 0 to 64 is a press and 127 to 63 a lift, while 90 to 100 is
    // neither. A pedal that sends a stream of values therefore triggers its noise and releases
    // once.
    const bool pressed = v >= 64 && previous < 64;
    const bool lifted = v < 64 && previous >= 64;
    const int32_t t = event.fSampleOffset;
    // Calls HandleNote directly. Through HandleMidiEvent the note-off would meet the pedal's old
    // value, still stored as down, and be held again instead of released.
    const auto releaseNote = [&](int32_t note) {
        const PlugWrap::cMidiEvent off{.fSampleOffset = t,
                                       .fStatus = static_cast<uint8_t>(0x80 | channel),
                                       .fData1 = static_cast<uint8_t>(note),
                                       .fData2 = 64,
                                       .fReserved = event.fReserved};
        HandleNote(off, eAENoteKind::kPlayed);
    };
    const auto liftSustain = [&] {
        for (int32_t note = 0; note < 128; ++note)
            if (fNoteSustained[channel][note] != 0)
            {
                // A note still latched by sostenuto or still under a finger is not released here;
                // the sostenuto lift or the key's own note-off does that later. The sustain mark
                // goes either way.
                if (fNoteSostenuto[channel][note] == 0 && fNoteDownCount[channel][note] == 0)
                    releaseNote(note);
                fNoteSustained[channel][note] = 0;
            }
        // The voices started while the pedal was down.
        killVoices([](const cAEVoice& voice) { return voice.fChokeGroup == kAESustainChokeGroup; });
    };
    // Ends the sostenuto latch. With sustain up, the notes whose keys are up are released. With
    // sustain down, each latched note passes to the sustain marks, even if its key is still down;
    // liftSustain checks the key count again before releasing.
    const auto liftSostenuto = [&] {
        for (int32_t note = 0; note < 128; ++note)
            if (fNoteSostenuto[channel][note] != 0)
            {
                if (fControllers[channel][kSustain] < 64)
                {
                    if (fNoteDownCount[channel][note] == 0)
                        releaseNote(note);
                }
                else
                    fNoteSustained[channel][note] = 1;
                fNoteSostenuto[channel][note] = 0;
            }
    };
    switch (c)
    {
    case kSustain:
        if (pressed)
            pseudoNotes(channel, 1, 2, t);
        else if (lifted)
        {
            liftSustain();
            pseudoNotes(channel, 2, 1, t);
        }
        break;
    case kSostenuto:
        if (pressed)
        {
            // Latches only the keys down at the moment of the press. Notes struck later are not
            // marked, so their note-offs act as usual unless sustain is down.
            for (int32_t note = 0; note < 128; ++note)
                if (fNoteDownCount[channel][note] != 0)
                    fNoteSostenuto[channel][note] = 1;
            pseudoNotes(channel, 3, 4, t);
        }
        else if (lifted)
        {
            liftSostenuto();
            pseudoNotes(channel, 4, 3, t);
        }
        break;
    case kSoftPedal:
        if (pressed)
            pseudoNotes(channel, 5, 6, t);
        else if (lifted)
            pseudoNotes(channel, 6, 5, t);
        break;
    case 120:
        killVoices([](const cAEVoice&) { return true; });
        // Nothing sounds any more: what the pedals held and the keys counted down belong to the stopped notes,
        // and a later lift must not release them.
        std::fill(std::begin(fNoteSustained[channel]), std::end(fNoteSustained[channel]), uint8_t{0});
        std::fill(std::begin(fNoteSostenuto[channel]), std::end(fNoteSostenuto[channel]), uint8_t{0});
        std::fill(std::begin(fNoteDownCount[channel]), std::end(fNoteDownCount[channel]), uint8_t{0});
        break;
    case 123:
        // All notes off: a host's stop sends it in place of the note-offs of the keys it held, so each key down
        // is let go as its note-off would let it go (the pedals still hold what they hold, and their lift ends
        // it). Without this a looping envelope stays held, and the key's count keeps a later lift from
        // releasing it.
        for (int32_t note = 0; note < 128; ++note)
            if (fNoteDownCount[channel][note] != 0)
            {
                const PlugWrap::cMidiEvent off{.fSampleOffset = t,
                                               .fStatus = static_cast<uint8_t>(0x80 | channel),
                                               .fData1 = static_cast<uint8_t>(note),
                                               .fData2 = 64,
                                               .fReserved = event.fReserved};
                // Unlike releaseNote, this goes through HandleMidiEvent, because the key count has
                // to be cleared and a pedal that is down must be able to keep the note.
                HandleMidiEvent(off);
            }
        break;
    case 121:
        // The reset takes the pedals up, so what they held is let go now as a lift would: with the controllers
        // zeroed, no later lift would release it, or the next press and lift would release it late. Sostenuto
        // first, so that its notes pass to a sustain pedal still down and go with it. No pedal noise: no foot
        // moved.
        if (fControllers[channel][kSostenuto] >= 64)
            liftSostenuto();
        if (fControllers[channel][kSustain] >= 64)
            liftSustain();
        // Must come after both lifts, which read the pedal values. Volume (7) and pan (10) then
        // get their usual defaults, since 0 would mean silence and hard left.
        std::fill(std::begin(fControllers[channel]), std::end(fControllers[channel]), int8_t{0});
        fControllers[channel][7] = 100;
        fControllers[channel][10] = 64;
        // A negative id means there is no pitch bend parameter to put back.
        if (fPitchBendId >= 0)
            fStore->setFloat(fPitchBendId, 0.5f);
        break;
    default:
        break;
    }
    // Stored only now, so that the code above could compare against the previous value and
    // liftSostenuto could read the sustain pedal as it was.
    fControllers[channel][c] = v;
}

/** A note as every keymap entry of it sees it. */
struct cRZAudioEngine::cNote
{
    // A reference to the caller's event: a cNote must not outlive the HandleNote call that builds
    // it.
    const PlugWrap::cMidiEvent& fEvent;
    // What the caller asked for. It stays as it is for a note-off, where chooseLayerKind turns the
    // sample kind to kRelease.
    eAENoteKind fMode;
    int32_t fNumber;
    int32_t fVelocity;
    int32_t fChannel;
    bool fNoteOff;
    /** (velocity - 1) / 126. */
    float fNormalVelocity;
    /** (velocity / 127)^0.8. */
    float fCurvedVelocity;
    /** Voices of the pool in use, counted when the note came. */
    int32_t fVoices;
};

/** A linked entry plays only when the unlinked one before it started something; their gains multiply. */
struct cRZAudioEngine::cEntryLink
{
    // True from the moment an unlinked entry is taken up until a voice starts. It begins false, so
    // a linked entry with no unlinked one before it may play.
    bool fPending = false;
    float fGainProduct = 1.0f;
};

/** The sample kind an entry plays, its gain, and whether it replaces the group's sounding voices. */
struct cRZAudioEngine::cLayerKind
{
    eAENoteKind fKind;
    float fGain;
    bool fReplacesGroup;
};

/** The voice an entry follows and what it sets: the layer, the release gain and the fade of the group. */
struct cRZAudioEngine::cReference
{
    // The voice is handed on to TriggerLayer and stays null when nothing was found. A null layer
    // inside fLayer means that none is chosen yet, which sends playEntry to chooseVelocityLayer.
    cAEVoice* fVoice = nullptr;
    cAELayerRef fLayer;
    float fLevelFactor = 1.0f;
    float fReleaseGain = 0.0f;
    uint8_t fGroupVelocity = 0;
    float fLayerGainDb = 0.0f;
};

// Returns the slot an entry addresses, or null when the entry does not concern this channel or its
// index is out of range. Entry channels count from 1, with 0 for any: an entry of 10 answers event
// channel 9. The slot stays owned by fSlotParams.
cAEKPSlotParams* cRZAudioEngine::slotAnswering(const cAEKeymapRecord& entry, int32_t channel) const noexcept
{
    if (entry.fChannel != 0 && entry.fChannel != channel + 1)
        return nullptr;
    if (entry.fSlotIndex < 0 || entry.fSlotIndex >= static_cast<int32_t>(fSlotParams.size()))
        return nullptr;
    return fSlotParams[static_cast<size_t>(entry.fSlotIndex)].get();
}

// Lets the group's looping envelopes run on to their end. Each restarts from its present value at
// the stage after the loop, so the level does not jump. The shape comes from the voice's own slot,
// which need not be the slot of the entry.
void cRZAudioEngine::releaseLoopingEnvelopes(const cNote& note, const cAEKeymapRecord& entry) noexcept
{
    const auto release = [](cAEEnvelopeState& envelope, const cAEEnvelopeShape& shape) {
        if (!envelope.fLoop)
            return;
        envelope.fStartLevel = envelope.fValue;
        envelope.fStage = shape.fLoopEnd;
        envelope.fPhase = 0.0f;
        envelope.fCurveProgress = 1.0;
        envelope.fLoop = false;
    };
    cAEVoicePool& pool = *fVoicePool;
    for (int32_t i = 0; i < note.fVoices; ++i)
    {
        cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
        if (!IsVoiceActive(voice) || voice.fKillFade || !voiceInEntryGroup(voice, entry, entry.fGroup) ||
            voice.fSlotParams == nullptr)
            continue;
        release(voice.fAmpEnv, voice.fSlotParams->fAmpEnvShape);
        release(voice.fFilterEnv, voice.fSlotParams->fFilterEnvShape);
    }
}

// Picks the sample kind from the note's mode and direction. A plain note-on leaves the caller's
// default, and a pedal noise keeps its kind for a note-off too. False means that the slot has no
// sample of the kind and the entry ends here.
bool cRZAudioEngine::chooseLayerKind(const cNote& note, const cAEKeymapRecord& entry, cAEKPSlotParams& slot,
                                     cLayerKind& layerKind) noexcept
{
    if (note.fMode == eAENoteKind::kPedalDown)
    {
        if (slot.currentId(static_cast<int32_t>(eAENoteKind::kPedalDown)) == 0)
            return false;
        layerKind = {eAENoteKind::kPedalDown, slot.fPedalDownGain, false};
    }
    else if (note.fMode == eAENoteKind::kPedalNoise)
        layerKind = {eAENoteKind::kPedalNoise, slot.fNoisesGain, true};
    if (note.fNoteOff && (note.fMode == eAENoteKind::kPlayed || note.fMode == eAENoteKind::kPedalDown))
    {
        // Release path: held envelopes of the group leave their loop stage.
        if (slot.fNoteOffMode)
            releaseLoopingEnvelopes(note, entry);
        // Asked only after the envelopes were let go: a slot without release samples must still
        // end its loops.
        if (slot.currentId(static_cast<int32_t>(eAENoteKind::kRelease)) == 0)
            return false;
        layerKind = {eAENoteKind::kRelease, slot.fReleaseGain, true};
    }
    return true;
}

// An unlinked entry opens a new chain: the gain product restarts at 1 and the chain counts as
// silent until playEntry starts a voice. With gains of 0.5 on the unlinked and 0.5 on the linked
// entry, the linked one plays at 0.25.
bool cRZAudioEngine::followsLink(const cAEKeymapRecord& entry, cEntryLink& link) noexcept
{
    if (entry.fIsFallback == 0)
    {
        link.fPending = true;
        link.fGainProduct = 1.0f;
        return true;
    }
    return !link.fPending;
}

// Once fAnySlotActive is set, only slots with fSolo play, and mute wins over solo. A kind whose
// selected id differs from its current id stays silent until the two agree.
bool cRZAudioEngine::slotPlays(const cAEKPSlotParams& slot, eAENoteKind kind) const noexcept
{
    const int32_t k = static_cast<int32_t>(kind);
    return slot.fRouted && !slot.fMute && (slot.fSolo || !fAnySlotActive) && slot.selectedId(k) == slot.currentId(k);
}

// Finds the key under which the stack is fetched. HandleNote has already stopped at negative
// stroke indexes, so only the upper bound is checked. Pedal noises and keys above 127 are used as
// stored, without transposition.
bool cRZAudioEngine::sampleKey(const cNote& note, const cAEKeymapRecord& entry, const cAEKPSlotParams& slot,
                               int32_t& key) noexcept
{
    const std::vector<int32_t>& strokes = slot.slot().fStrokeTypeIds;
    if (entry.fStrokeTypeIndex >= static_cast<int32_t>(strokes.size()))
        return false;
    key = strokes[static_cast<size_t>(entry.fStrokeTypeIndex)];
    if (note.fMode != eAENoteKind::kPedalNoise && key <= 127)
    {
        // Wide: a stored transposition may sit at the integer limit.
        const int64_t transposed = int64_t{key} + slot.fNoteTranspose;
        // The range applies to the transposed key, before the rate shift. A stroke of 60 with a
        // transposition of 2 is tested as 62, and with a rate shift of 3 it then fetches key 59.
        if (transposed < slot.fNoteRangeLow || transposed > slot.fNoteRangeHigh)
            return false;
        const int64_t shifted = transposed - slot.fRateShift;
        if (shifted < 0 || shifted > 127)
            return false;
        key = static_cast<int32_t>(shifted);
    }
    return true;
}

// Multiplies the entry's gains into the chain's product. A gain parameter at zero drops the entry,
// and with an unlinked entry the linked ones after it stay silent too, as the link is still
// pending.
bool cRZAudioEngine::applyEntryGains(const cNote& note, const cAEKeymapRecord& entry, float& gainProduct) noexcept
{
    if (entry.fGainParamId >= 0)
    {
        const float v = fStore->getFloat(entry.fGainParamId);
        // A gain that is no number is off, as one of 0.
        if (!(v >= 0.00001f))
            return false;
        gainProduct *= slotGainDb18(v);
    }
    if (entry.fCCNumber >= 0 && entry.fCCNumber < 128)
    {
        // A controller scales but does not stop the entry. A value of 64, inverted to 63, with a
        // gamma of 2 gives (63 / 127)^2, about 0.25.
        float x = fControllers[note.fChannel][entry.fCCNumber];
        if (entry.fCCInvert != 0)
            x = 127.0f - x;
        gainProduct *= std::pow(x / 127.0f, entry.fCCGamma);
    }
    return true;
}

// Looks for the sounding voice the entry follows and, from its present loudness, sets the layer
// and release gain. It fails only when a velocity must be taken from the group and no voice is
// there. Without a reference in the other cases, the entry goes on with a null layer and a release
// gain of 0.
bool cRZAudioEngine::findReference(const cNote& note, const cAEKeymapRecord& entry, const cAEKPSlotParams& slot,
                                   iMultiSample& ms, bool take, bool replacesGroup, int32_t key,
                                   cReference& reference) noexcept
{
    // A note-off follows the voices of its own group; a note-on follows the second group, and only
    // if the entry is marked.
    const int32_t group = note.fNoteOff ? entry.fGroup : entry.fGroup2;
    if (!note.fNoteOff && entry.fGroup2Marked == 0)
        return true;
    cAEVoicePool& pool = *fVoicePool;
    if (take)
    {
        reference.fVoice =
            FindLoudestVoiceInGroup(pool, static_cast<int8_t>(group), reference.fGroupVelocity, &entry);
        return reference.fVoice != nullptr;
    }
    float best = -1000.0f;
    float bestEnv = 0.0f;
    for (int32_t i = 0; i < note.fVoices; ++i)
    {
        cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
        if (!IsVoiceActive(voice) || voice.fTriggerKind != 0 || voice.fKillFade || voice.fReleaseFade ||
            !voiceInEntryGroup(voice, entry, group) || voice.fStackRef.fLayer == nullptr)
            continue;
        // The envelope level is in decibels and read no earlier than 0.14 s into the sample. A
        // voice of gain 0.5 whose envelope stands at -20 dB counts as 0.5 x 0.1 = 0.05.
        const float a = voice.fStackRef.fLayer->GetAmpEnvLevel(std::max(0.14f, GetVoicePositionSeconds(voice)));
        const float level = voice.fVoiceGain * std::pow(10.0f, a / 20.0f);
        if (level > best)
        {
            best = level;
            bestEnv = a;
            reference.fVoice = &voice;
        }
    }
    if (reference.fVoice == nullptr || !reference.fVoice->fStackRef.fStack)
        return true;
    const float lo = reference.fVoice->fStackRef.fStack->GetFirstLayerEnvLevel();
    const float hi = reference.fVoice->fStackRef.fStack->GetLastLayerEnvLevel();
    // A single-layer stack has no range between its layers: its one layer is the loudest.
    const float level = hi != lo ? (bestEnv - lo) / (hi - lo) : 1.0f;
    iSampleDataLayer* chosen = nullptr;
    if (ms.SelectLayerByLevel(level, &chosen, &reference.fLayerGainDb, nullptr))
    {
        reference.fLayer.fLayer = chosen;
        // The loudness relative to the last layer, at most 1, times 0.42, with the chosen layer's
        // own gain divided out. For best = 0.05, hi = -20 dB and a layer gain of 6 dB: 0.5 x 0.42
        // / 2, about 0.105.
        reference.fReleaseGain = std::min(1.0f, best / std::pow(10.0f, hi / 20.0f)) * 0.42f /
                                 std::pow(10.0f, reference.fLayerGainDb / 20.0f);
        if (replacesGroup && slot.fLongerCrossFade > 0.0f)
        {
            // The weight is 1 up to key 20 and falls to 0 at key 64, so higher keys keep a factor
            // of 1. Key 42 has a weight of 0.5; with a layer gain of 0 dB and fLongerCrossFade of
            // 1 the factor is 1 / (0.25 + 1) = 0.8.
            const int32_t d = key - 20;
            const float w = d < 0 ? 1.0f : 1.0f - static_cast<float>(std::min(d, 44)) / 44.0f;
            reference.fLevelFactor =
                1.0f / (std::pow(10.0f, reference.fLayerGainDb / 20.0f) * slot.fLongerCrossFade * w * w + 1.0f);
        }
    }
    else
    {
        // No layer fits the level: the layer stays null, so it is chosen by velocity, and the
        // voice's own level serves as the release gain.
        reference.fLevelFactor = 1.0f;
        reference.fReleaseGain = best;
    }
    return true;
}

// Ends the group's voices, by a cut or by a release fade. It has to run before the entry's new
// voice starts, or it could end that one too.
void cRZAudioEngine::endGroup(const cNote& note, const cAEKeymapRecord& entry, int32_t group, bool kill,
                              float fadeScale) noexcept
{
    cAEVoicePool& pool = *fVoicePool;
    for (int32_t i = 0; i < note.fVoices; ++i)
    {
        cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
        if (!IsVoiceActive(voice) || voice.fKillFade || !voiceInEntryGroup(voice, entry, group))
            continue;
        if (kill)
            voice.Kill();
        else if (!voice.fReleaseFade)
        {
            // The first fade keeps its scale; a later call does not change it. A kill, by
            // contrast, also takes voices that are already fading.
            voice.fReleaseFade = true;
            voice.fReleaseFadeScale = fadeScale;
        }
    }
}

// Scales the velocity by how far the soft pedal is down. With fSoftPedalAmount of 0.5, a pedal at
// 127 halves it and one at 64 leaves about 0.75. Note-offs are not softened.
float cRZAudioEngine::softenedVelocity(const cNote& note, const cAEKPSlotParams& slot) const noexcept
{
    const int8_t soft = fControllers[note.fChannel][kSoftPedal];
    if (note.fNoteOff || soft == 0)
        return note.fNormalVelocity;
    return (1.0f - static_cast<float>(soft) * (1.0f - slot.fSoftPedalAmount) / 127.0f) * note.fNormalVelocity;
}

// Picks a layer by the slot's trigger style, or by the group's velocity when take is set, and
// writes the layer and its gain. On false the entry must not play.
bool cRZAudioEngine::chooseVelocityLayer(const cNote& note, const cAEKPSlotParams& slot, iMultiSample& ms, bool take,
                                         float softVelocity, float gainProduct, cReference& reference,
                                         float& gain) noexcept
{
    bool chosen = false;
    iSampleDataLayer* picked = nullptr;
    const eTrigStyle style = trigStyleOf(slot.fTrigStyle);
    const int32_t vel = note.fVelocity;
    if (take)
        chosen = ms.SelectLayerByVelocity(reference.fGroupVelocity, !slot.fUseAlts, &gain, &picked);
    else if (style == eTrigStyle::kByVelocityPair)
    {
        int32_t layerVelocity = vel;
        float extraGain = 1.0f;
        float shape = 0.0f;
        if (slot.fEnvFiltersEnable && slot.fResponseEnable)
        {
            // The curve chooses the layer only; the raw velocity still goes along as the second of
            // the pair. Adding 0.5 before the cut rounds to the nearest step.
            layerVelocity = clampVelocity(
                std::trunc(127.0f * velocityCurve(static_cast<float>(vel) / 127.0f, slot.fLayerByVelMin,
                                                  slot.fLayerByVelMax, slot.fLayerByVelCurve) +
                           0.5f));
            const float a = slot.fAmpByVelMin;
            if (a >= 0.5f)
            {
                const float vc = note.fCurvedVelocity;
                // From 0.5 up, the setting deepens a smooth rise of gain with velocity; 1 - h is
                // the floor. For a = 0.75, h = 0.75 and w is about 0.494, so a curved velocity of
                // 0.25 gives about 0.63. At a = 0.5 the gain is 1 throughout. w is at least 0.1,
                // so the division holds.
                const float h = 1.0f - (2.0f - 2.0f * a) * (2.0f - 2.0f * a);
                const float w = 0.7f * h * h + 0.1f;
                const float r = vc / w;
                const float ss = vc <= w ? (3.0f - 2.0f * r) * r * r : 1.0f;
                extraGain = ss * h + (1.0f - h);
            }
            else
                shape = 1.0f - 2.0f * a;
        }
        chosen = ms.SelectLayerByVelocityPair(layerVelocity, vel, slot.fUseAlts, &gain, &picked, shape);
        gain *= extraGain;
    }
    else if (style == eTrigStyle::kByVelocity)
        chosen = ms.SelectLayerByVelocity(vel, !slot.fUseAlts, &gain, &picked);
    else
    {
        const int32_t layerVelocity = clampVelocity(std::trunc(
            127.0f * velocityCurve(softVelocity, slot.fLayerByVelMin, slot.fLayerByVelMax, slot.fLayerByVelCurve)));
        chosen = ms.SelectLayerByLevel(static_cast<float>(layerVelocity) / 127.0f, &picked, &reference.fLayerGainDb,
                                       nullptr);
        // Divides out the gain of the layer, so that loudness comes from the amplitude curve in
        // noteGain and not from which layer was hit: a layer of 6 dB gets about 0.5.
        gain = 1.0f / std::pow(10.0f, reference.fLayerGainDb / 20.0f);
    }
    if (!chosen || picked == nullptr)
        return false;
    reference.fLayer.fLayer = picked;
    gain *= gainProduct;
    return true;
}

double cRZAudioEngine::tunedRate(const cNote& note, iMultiSample& ms) noexcept
{
    // A voice started at a rate that is not a number never reaches its sample's end: a stack pitch or a note
    // tuning that is no usable number plays as untuned.
    double rate = ms.GetPitch();
    if (!(std::isfinite(rate) && rate > 0.0))
        rate = 1.0;
    const int32_t tuningId = fNoteTuningIds[static_cast<size_t>(note.fNumber)];
    const float tuning = tuningId >= 0 ? fStore->getFloat(tuningId) : 0.0f;
    // The tuning is in semitones and belongs to the note played, not to the sample key: 12 doubles
    // the rate, -12 halves it.
    if (tuning != 0.0f && std::isfinite(tuning))
        rate *= std::pow(2.0, static_cast<double>(tuning) / 12.0);
    return rate;
}

// Decides which gain counts. Note-offs and marked entries use the release gain, or the layer's
// gain when the velocity was taken from the group. Otherwise only the level style adds an
// amplitude curve, as the other styles already carry velocity in their gain.
float cRZAudioEngine::noteGain(const cNote& note, const cAEKeymapRecord& entry, const cAEKPSlotParams& slot, bool take,
                               float softVelocity, float releaseGain, float gain) noexcept
{
    if (note.fNoteOff || entry.fGroup2Marked != 0)
        return take ? gain : releaseGain;
    if (trigStyleOf(slot.fTrigStyle) != eTrigStyle::kByLevel)
        return gain;
    // Turns the normalised velocity back into velocity / 127: 0.5 becomes 64 / 127. The curve's
    // result is squared, so a straight 0 to 1 curve gives about 0.25 here.
    const float x = (softVelocity * 126.0f + 1.0f) / 127.0f;
    const float a = velocityCurve(x, slot.fAmpByVelMin, slot.fAmpByVelMax, slot.fAmpByVelCurve);
    return a * a * gain;
}

// Alternates use the layer's current slot, which playEntry moves on afterwards. Without them, a
// layer range with different ends picks the slot by velocity, a flat range at 1 takes slot 0, and
// another flat range the current slot.
const tAESampleSlot* cRZAudioEngine::sampleSlotOf(const cNote& note, const cAEKPSlotParams& slot,
                                                  iSampleDataLayer& layer) noexcept
{
    if (slot.fUseAlts)
        return layer.GetCurrentSlot();
    const float lo = slot.fLayerByVelMin;
    const float hi = slot.fLayerByVelMax;
    if (lo == hi && hi != 1.0f)
        return layer.GetCurrentSlot();
    return layer.GetSlot(lo != hi ? static_cast<uint32_t>(note.fVelocity) : 0u);
}

// Takes one entry from sample kind to started voice; each step may drop it. The order matters: the
// reference voice is read before the groups are ended, since findReference passes over fading
// voices, and the groups are ended before TriggerLayer adds the new voice.
void cRZAudioEngine::playEntry(const cNote& note, const cAEKeymapRecord& entry, cAEKPSlotParams& slot,
                               cEntryLink& link) noexcept
{
    cLayerKind layerKind{eAENoteKind::kPlayed, 1.0f, false};
    if (!chooseLayerKind(note, entry, slot, layerKind))
        return;
    // Linking: a linked entry plays only when the unlinked one before it started something.
    if (!followsLink(entry, link) || !slotPlays(slot, layerKind.fKind))
        return;
    int32_t key = 0;
    if (!sampleKey(note, entry, slot, key))
        return;
    // Keys from fDisableReleaseFromKey up have no note-off samples. The test uses the sample key
    // after transposition and rate shift, not the note played.
    if (note.fNoteOff && !(key < slot.fDisableReleaseFromKey))
        return;
    // Held for the whole call, since the layers and sample slots below are raw pointers into this
    // stack.
    const std::shared_ptr<iMultiSample> ms =
        fServices ? fServices->getStackData(slot.currentId(static_cast<int32_t>(layerKind.fKind)), key)
                  : std::shared_ptr<iMultiSample>{};
    if (!ms || !applyEntryGains(note, entry, link.fGainProduct))
        return;

    // A marked entry takes its velocity from the group's loudest voice, unless its stack has amplitude envelopes.
    bool take = entry.fGroup2Marked != 0;
    bool hasLayers = false;
    if (take && ms->HasAmpEnv())
    {
        take = false;
        hasLayers = true;
    }
    cReference reference;
    reference.fLayer = cAELayerRef{nullptr, ms};
    if (!findReference(note, entry, slot, *ms, take, layerKind.fReplacesGroup, key, reference))
        return;
    // A pedal noise cuts the group's voices; a release fades them, scaled by its crossfade level.
    if (layerKind.fReplacesGroup)
        endGroup(note, entry, entry.fGroup, note.fMode == eAENoteKind::kPedalNoise, reference.fLevelFactor);

    const float softVelocity = softenedVelocity(note, slot);
    float gain = 1.0f;
    // Runs only if findReference left no layer; a layer chosen from the sounding voice's level is
    // kept.
    if (reference.fLayer.fLayer == nullptr &&
        !chooseVelocityLayer(note, slot, *ms, take, softVelocity, link.fGainProduct, reference, gain))
        return;
    // The choked group is cut, or faded when the stack has amplitude envelopes.
    if (entry.fGroup2 != 0)
        endGroup(note, entry, entry.fGroup2, !hasLayers, 1.0f);
    gain = noteGain(note, entry, slot, take, softVelocity, reference.fReleaseGain, gain);
    const double rate = tunedRate(note, *ms);
    gain *= layerKind.fGain;

    const tAESampleSlot* samples = sampleSlotOf(note, slot, *reference.fLayer.fLayer);
    if (samples == nullptr)
        return;
    if (TriggerLayer(softVelocity, gain, rate * static_cast<double>(slot.fRateFactor), entry, slot, *samples,
                     ms->GetChannelGains(), note.fEvent.fSampleOffset, reference.fVoice,
                     static_cast<int32_t>(note.fMode), reference.fLayer))
    {
        // Only a started voice uses up an alternate; a failed start leaves the same one for the
        // next note.
        if (slot.fUseAlts)
            reference.fLayer.fLayer->CommitRoundRobin();
        fPitchDirty = true;
        // Allows the linked entries that follow to play.
        link.fPending = false;
    }
}

// Walks the note's keymap entries in table order, which linking relies on. Played notes,
// pedal-down layers, pedal noises and releases all pass through here, told apart by mode and
// status.
void cRZAudioEngine::HandleNote(const PlugWrap::cMidiEvent& event, eAENoteKind mode) noexcept
{
    const int32_t vel = event.fData2;
    const cNote note{.fEvent = event,
                     .fMode = mode,
                     .fNumber = event.fData1 & 0x7F,
                     .fVelocity = vel,
                     .fChannel = event.fStatus & 0x0F,
                     .fNoteOff = (event.fStatus & 0xF0) == 0x80,
                     .fNormalVelocity = (static_cast<float>(vel) - 1.0f) / 126.0f,
                     .fCurvedVelocity = std::pow(static_cast<float>(vel) / 127.0f, 0.8f),
                     .fVoices = std::min(fVoicePool->fVoiceCount, static_cast<int32_t>(fVoicePool->fVoices.size()))};
    // Lives for one walk, so a chain of linked entries does not reach into the next note.
    cEntryLink link;
    for (int32_t k = 0; k < kKeymapRecordsPerNote; ++k)
    {
        const cAEKeymapRecord& entry = fGlobals->fKeymapTable[note.fNumber][k];
        // A negative stroke index ends the list; a full row ends at kKeymapRecordsPerNote.
        if (entry.fStrokeTypeIndex < 0)
            break;
        if (cAEKPSlotParams* slot = slotAnswering(entry, note.fChannel))
            playEntry(note, entry, *slot, link);
    }
}

} // namespace Block
