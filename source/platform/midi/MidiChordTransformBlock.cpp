#include "platform/midi/MidiChordTransformBlock.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/PlugWrap/MidiEvent.h"
#include "platform/blocks/BlockPrepareContext.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

/** Mode values with a meaning; anything else arpeggiates without moving the step counter. */
enum : int32_t
{
    kModeUp = 0,
    kModeUpDown = 1,
    kModeDown = 2,
    kModeRandom = 3,
    kModeAsPlayed = 4,
    kModeByKey = 5,
    kModeVoicing = 6,
    kModeBlock = 7,
    kModePass = 8,
    kModeOther = -1
};

/** Octave counts above this act as this (the output is limited to 127 long before). */
constexpr int32_t kMaxOctaves = 1 << 16;

/** Store floats at or beyond ±2^30 (and NaN) read as absent: the setting's fallback. */
constexpr float kStoreIntegerBound = 1073741824.0f;

/** The 32-bit integer hash the random arpeggio steps through. */
uint32_t hash32(uint32_t a) noexcept
{
    a = (a + 0x7ED55D16u) + (a << 12);
    a = (a ^ 0xC761C23Cu) ^ (a >> 19);
    a = (a + 0x165667B1u) + (a << 5);
    a = (a + 0xD3A2646Cu) ^ (a << 9);
    a = (a + 0xFD7046C5u) + (a << 3);
    a = (a ^ 0xB55A4F09u) ^ (a >> 16);
    return a;
}

/** Id of float object name, made with value when absent. */
int findOrCreateChordFloat(const Model::pStore& store, const std::string& name, float value)
{
    int id = store->find(name.c_str());
    if (id < 0)
    {
        id = store->create(name.c_str(), Model::kTypeFloat);
        store->setFloat(id, value);
    }
    return id;
}

} // namespace

cMidiChordTransformBlock::cMidiChordTransformBlock(const cCreateArguments& args)
    : abcMidiFilter(args), abcModelSyncedParameters(args.fStore, args.fPrefix, 1), fStore(args.fStore)
{
    fLastPassedNote.fill(-1);
    fKeyToOutput.fill(kNone);
    fVoiceOwner.fill(kNone);
    fMode.fill(static_cast<float>(kModePass));
    fNumOctaves.fill(1.0f);
    fSingleNoteRepeat.fill(1.0f);

    fGlobalTimeId = findOrCreateChordFloat(fStore, "GlobalTime", 0.0f);
    fChordFeedbackId = findOrCreateChordFloat(fStore, args.fPrefix + "ChordAndBassFeedback", 0.0f);
    fBassFeedbackId = findOrCreateChordFloat(fStore, args.fPrefix + "BassFeedback", 0.0f);
    fPortManager->registerPort(&fChordInputSlot, "inMidiChord", 1, 0);
    initSyncedParams(args.fAddToPrefixSet, args.fAddToStateSet);
    addSyncedFloatArray(args.fAddToPrefixSet, args.fAddToStateSet, fMode.data(), "Mode_%d", 16,
                        static_cast<float>(kModePass));
    addSyncedFloatArray(args.fAddToPrefixSet, args.fAddToStateSet, fNumOctaves.data(), "NumOctaves_%d", 16, 1.0f);
    addSyncedFloatArray(args.fAddToPrefixSet, args.fAddToStateSet, fSingleNoteRepeat.data(), "SingleNoteRepeat_%d",
                        16, 1.0f);
}

cMidiChordTransformBlock::~cMidiChordTransformBlock() = default;

void cMidiChordTransformBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    fRate = sampleRate;
    fPressOrder.reserve(kPressOrderReserve);
    // Each main event makes at most three events; one voicing note-on after a chord change may also
    // re-voice every channel (a pedal, 128 stops and 128 starts each); chord changes and pass-through add a few;
    // all-off controllers end at most every key once more (a passed note and a voice each).
    const size_t room = getPrepareContext().fMidiEventRoom;
    reserveEvents(3 * room + 16 * (1 + 2 * 128) + 2 * 16 + 16 + 2 * 128 * 16);
}

void cMidiChordTransformBlock::wake(int32_t port, int32_t timeStamp) noexcept
{
    abcMidiFilter::wake(port, timeStamp);
}

void cMidiChordTransformBlock::accessSyncedParam(int32_t index, const char** name, void* valueOut,
                                                 const void* valueIn, int32_t* type, float* defaultValue)
{
    if (index != 0)
        return;
    if (name)
        *name = "ChordReleaseTime";
    if (type)
        *type = 0;
    if (defaultValue)
        *defaultValue = 0.0f;
    if (valueOut)
        std::memcpy(valueOut, &fChordReleaseTime, sizeof(float));
    if (valueIn)
        std::memcpy(&fChordReleaseTime, valueIn, sizeof(float));
}

bool cMidiChordTransformBlock::fits(int32_t note) const noexcept
{
    if (fRootPlusOne == 0)
        return false;
    if (note >= 50)
        return fChordSet[static_cast<size_t>(note % 12)];
    return note % 12 == fRootPlusOne - 1;
}

int32_t cMidiChordTransformBlock::nthHeldKey(int32_t idx) const noexcept
{
    for (int32_t key = 0; key < 128; ++key)
        if (fChordKeyCount[static_cast<size_t>(key)] > 0 && idx-- == 0)
            return key;
    return -1;
}

int32_t cMidiChordTransformBlock::findTarget(int32_t key, int32_t channel) const noexcept
{
    for (int32_t d = 0; d <= 11; ++d)
        for (const int32_t candidate : {key - d, key + d})
            if (candidate >= 0 && candidate <= 127 && fVoiceOwner[at(candidate, channel)] == kNone &&
                fits(candidate))
                return candidate;
    return -1;
}

void cMidiChordTransformBlock::chordChanged(int32_t offset) noexcept
{
    for (int32_t c = 0; c < 16; ++c)
    {
        const size_t ch = static_cast<size_t>(c);
        // Exactly 6, not its truncation: a channel at 6.5 voices chords but keeps its pedal.
        if (fMode[ch] == static_cast<float>(kModeVoicing) && fLastSustain[ch] >= 64)
        {
            fSustainSent[ch] = 0;
            emit(PlugWrap::cMidiEvent{offset, static_cast<uint8_t>(0xB0 | c), 64, 0, 0});
        }
    }
    int32_t bits = 0;
    for (int32_t i = 0; i < 12; ++i)
        if (fChordSet[static_cast<size_t>(i)])
            bits += 1 << i;
    fStore->setFloat(fChordFeedbackId, static_cast<float>(bits + fRootPlusOne * 65536));
    fStore->setFloat(fBassFeedbackId, static_cast<float>(fRootPlusOne));
    fChordChangedFlag = true;
}

void cMidiChordTransformBlock::startVoice(int32_t key, int32_t out, int32_t time, int32_t channel) noexcept
{
    if (out < 0)
    {
        fKeyToOutput[at(key, channel)] = kNone;
        return;
    }
    emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(out),
                              fVoicingVelocity[at(key, channel)], 0});
    fKeyToOutput[at(key, channel)] = static_cast<uint8_t>(out);
    fVoiceOwner[at(out, channel)] = static_cast<uint8_t>(key);
}

void cMidiChordTransformBlock::stopVoice(int32_t out, int32_t time, int32_t channel) noexcept
{
    emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(out), 64, 0});
    const uint8_t owner = fVoiceOwner[at(out, channel)];
    if (owner != kNone)
        fKeyToOutput[at(owner, channel)] = kNone;
    fVoiceOwner[at(out, channel)] = kNone;
}

void cMidiChordTransformBlock::releaseVoice(int32_t key, int32_t time, int32_t channel) noexcept
{
    const uint8_t out = fKeyToOutput[at(key, channel)];
    if (out == kNone)
        return;
    emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0x80 | channel), out, 64, 0});
    if (fVoiceOwner[at(out, channel)] == key)
        fVoiceOwner[at(out, channel)] = kNone;
    fKeyToOutput[at(key, channel)] = kNone;
}

bool cMidiChordTransformBlock::sounds(int32_t key, int32_t channel) const noexcept
{
    const size_t i = at(key, channel);
    return fPassed[i] != 0 || fHeld[i] != 0 || fKeyToOutput[i] != kNone;
}

void cMidiChordTransformBlock::endKey(int32_t key, int32_t time, int32_t channel,
                                      const PlugWrap::cMidiEvent* noteOff) noexcept
{
    const size_t i = at(key, channel);
    if (fPassed[i] != 0)
    {
        // A note-off ends one strike of the key; without one, every strike that passed ends.
        if (noteOff)
        {
            --fPassed[i];
            emit(*noteOff);
        }
        for (; !noteOff && fPassed[i] > 0; --fPassed[i])
            emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 64, 0});
        if (fPassed[i] != 0)
            return; // the key's later strikes sound on, each to end with its own note-off
    }
    fHeld[i] = 0;
    fVoicingVelocity[i] = 0;
    releaseVoice(key, time, channel);
}

void cMidiChordTransformBlock::endChannel(int32_t time, int32_t channel) noexcept
{
    for (int32_t key = 0; key < 128; ++key)
    {
        if (sounds(key, channel))
            endKey(key, time, channel, nullptr);
        fChordPassed[static_cast<size_t>(channel * 128 + key)] = 0; // the all-off controller that follows ends them
    }
}

void cMidiChordTransformBlock::endPassedChordKey(const PlugWrap::cMidiEvent& release) noexcept
{
    uint8_t& passed = fChordPassed[chordPassedIndex(release)];
    const PlugWrap::cMidiEvent off{release.fSampleOffset, static_cast<uint8_t>(0x80 | (release.fStatus & 0x0F)),
                                   static_cast<uint8_t>(release.fData1 & 0x7F), release.fData2, release.fReserved};
    for (; passed > 0; --passed)
        emit(off);
}

bool cMidiChordTransformBlock::readChordInput(const cMidiBatch& chord, int32_t& latestNoteOnTime) noexcept
{
    bool hadNotes = false;
    const float now = fStore->getFloat(fGlobalTimeId);
    for (const PlugWrap::cMidiEvent& event : chord.events())
    {
        const int32_t kind = event.fStatus & 0xF0;
        const size_t key = event.fData1 & 0x7F;
        if (kind == 0xB0 && event.fData1 == 1)
            fVelocityScale = static_cast<float>(event.fData2) / 127.0f;
        else if (PlugWrap::startsNote(event))
        {
            hadNotes = true;
            // A key struck 255 times without release, or a full list, is not counted again (no wrap, no allocation).
            if (fChordKeyCount[key] == 255 || fPressOrder.size() >= fPressOrder.capacity())
                continue;
            ++fChordKeyCount[key];
            fChanged = true;
            fLastChordNoteOnTime = now;
            ++fHeldChordNotes;
            fReleased = false;
            fPressOrder.push_back(static_cast<uint8_t>(key));
            latestNoteOnTime = event.fSampleOffset;
        }
        else if (PlugWrap::endsNote(event))
        {
            hadNotes = true;
            // A note-off for a key that is not held is ignored: the count would wrap and the key stay held.
            if (fChordKeyCount[key] == 0)
                continue;
            --fChordKeyCount[key];
            --fHeldChordNotes;
            fReleased = fHeldChordNotes == 0;
            fReleaseTime = now;
            fPressOrder.erase(std::remove(fPressOrder.begin(), fPressOrder.end(), static_cast<uint8_t>(key)),
                              fPressOrder.end());
        }
    }
    return hadNotes;
}

void cMidiChordTransformBlock::evaluateChord(float now) noexcept
{
    if (fChanged)
    {
        const float dt = now - fLastChordNoteOnTime;
        if (!(dt <= kGatheringTime && fHeldChordNotes > 0))
        {
            const float samples = std::min(64.0f, std::max(0.0f, (dt - kGatheringTime) * fRate));
            const int32_t offset = static_cast<int32_t>(samples);
            int32_t lowest = -1;
            int32_t second = -1;
            int32_t count = 0;
            std::array<bool, 12> set{};
            for (int32_t key = 0; key < 128; ++key)
            {
                if (fChordKeyCount[static_cast<size_t>(key)] == 0)
                    continue;
                if (count == 0)
                    lowest = key;
                else
                {
                    if (count == 1)
                        second = key;
                    set[static_cast<size_t>(key % 12)] = true;
                }
                ++count;
            }
            if (count > 0)
            {
                // A low bass note more than nine semitones under the rest is the bass, not a chord tone.
                if (!(count >= 3 && second - lowest > 9))
                    set[static_cast<size_t>(lowest % 12)] = true;
                const auto root = static_cast<uint8_t>(lowest % 12 + 1);
                if (set != fChordSet || root != fRootPlusOne)
                {
                    fChordSet = set;
                    fRootPlusOne = root;
                    chordChanged(offset);
                }
            }
            fChanged = false;
        }
    }
    if (fReleased && now - fReleaseTime > fChordReleaseTime)
    {
        fChordSet.fill(false);
        fRootPlusOne = 0;
        chordChanged(0);
        fReleased = false;
    }
}

void cMidiChordTransformBlock::arpeggiate(const PlugWrap::cMidiEvent& event, int32_t c, int32_t mode) noexcept
{
    const size_t ch = static_cast<size_t>(c);
    const int32_t key = event.fData1 & 0x7F;
    const bool repeatSingle = fSingleNoteRepeat[ch] != 0.0f;
    const auto n = static_cast<int32_t>(fPressOrder.size());
    if (PlugWrap::startsNote(event) && (n > 1 || repeatSingle))
    {
        if (!repeatSingle && fLastPassedNote[ch] != -1)
        {
            const PlugWrap::cMidiEvent off{event.fSampleOffset, static_cast<uint8_t>(0x80 | c),
                                           static_cast<uint8_t>(fLastPassedNote[ch]), 64, 0};
            emit(off);
            uint8_t& passed = fChordPassed[chordPassedIndex(off)];
            if (passed > 0)
                --passed;
            fLastPassedNote[ch] = -1;
        }
        if (n == 0)
        {
            fStep[ch] = 0;
            return;
        }
        // Below one octave the cycle would be empty (a division by zero): it acts as one.
        const int32_t octaves = std::clamp(truncatedInt32Or(fNumOctaves[ch], 1, kStoreIntegerBound), 1, kMaxOctaves);
        const int64_t s = fStep[ch];
        const int64_t cycle = static_cast<int64_t>(octaves) * n;
        int64_t idx = s % n;
        int64_t oct = (s / n) % octaves;
        int64_t next = s;
        switch (mode)
        {
        case kModeUp:
        case kModeAsPlayed:
            next = (s + 1) % cycle;
            break;
        case kModeUpDown:
        {
            const int64_t period = 2 * cycle <= 3 ? 1 : 2 * cycle - 2;
            const int64_t pos = s % period;
            if (pos >= cycle)
            {
                idx = (period - pos) % n;
                oct = 2 * octaves - 1 - (pos + 1) / n;
            }
            next = (pos + 1) % period;
            break;
        }
        case kModeDown:
            idx = n - 1 - idx;
            oct = octaves - 1 - oct;
            next = (s + 1) % cycle;
            break;
        case kModeRandom:
        {
            const uint32_t h = hash32(static_cast<uint32_t>(s)) & 0x7FFFFFFFu;
            idx = h % static_cast<uint32_t>(n);
            oct = (h / static_cast<uint32_t>(n)) % static_cast<uint32_t>(octaves);
            next = s == INT32_MAX ? 0 : s + 1;
            break;
        }
        case kModeByKey:
            idx = key % n;
            oct = (key / n) % octaves;
            break;
        default:
            break;
        }
        fStep[ch] = static_cast<int32_t>(next);
        const int32_t chordNote =
            mode == kModeAsPlayed ? fPressOrder[static_cast<size_t>(idx)] : nthHeldKey(static_cast<int32_t>(idx));
        // A key pressed twice on the chord input counts twice in the list: a step past the distinct keys plays nothing.
        if (chordNote < 0)
            return;
        const auto out = static_cast<int32_t>(std::min<int64_t>(127, chordNote + 12 * oct));
        releaseVoice(key, event.fSampleOffset, c);
        fKeyToOutput[at(key, c)] = static_cast<uint8_t>(out);
        emit(PlugWrap::cMidiEvent{event.fSampleOffset, static_cast<uint8_t>(0x90 | c), static_cast<uint8_t>(out),
                                  event.fData2, 0});
    }
    else if (PlugWrap::endsNote(event))
        releaseVoice(key, event.fSampleOffset, c);
}

void cMidiChordTransformBlock::voice(const PlugWrap::cMidiEvent& event, int32_t c, int32_t revoiceTime) noexcept
{
    const size_t ch = static_cast<size_t>(c);
    const int32_t key = event.fData1 & 0x7F;
    if (PlugWrap::startsNote(event))
    {
        if (fChordChangedFlag)
        {
            fChordChangedFlag = false;
            for (int32_t other = 0; other < 16; ++other)
            {
                const size_t o = static_cast<size_t>(other);
                if (fLastSustain[o] >= 64 && fSustainSent[o] != 127)
                {
                    fSustainSent[o] = 127;
                    emit(PlugWrap::cMidiEvent{event.fSampleOffset, static_cast<uint8_t>(0xB0 | other), 64, 127, 0});
                }
                for (int32_t note = 0; note < 128; ++note)
                    if (fVoiceOwner[at(note, other)] != kNone && !fits(note))
                        stopVoice(note, revoiceTime, other);
                for (int32_t held = 0; held < 128; ++held)
                    if (fHeld[at(held, other)] != 0 && fKeyToOutput[at(held, other)] == kNone)
                        startVoice(held, findTarget(held, other), revoiceTime, other);
            }
        }
        if (fHeld[at(key, c)] != 0)
            return;
        // A note an arpeggio made of this key while the channel had another mode ends before the key is voiced.
        releaseVoice(key, event.fSampleOffset, c);
        fHeld[at(key, c)] = 1;
        const float scaled = static_cast<float>(event.fData2) * fVelocityScale * 2.0f;
        const float velocity = std::min(127.0f, std::max(1.0f, scaled));
        fVoicingVelocity[at(key, c)] = static_cast<uint8_t>(velocity);
        if (fRootPlusOne == 0)
            return;
        const int32_t target = findTarget(key, c);
        if (target >= 0)
            startVoice(key, target, event.fSampleOffset, c);
    }
    else if (PlugWrap::endsNote(event))
    {
        if (fHeld[at(key, c)] == 0)
            return;
        fHeld[at(key, c)] = 0;
        fVoicingVelocity[at(key, c)] = 0;
        if (fKeyToOutput[at(key, c)] != kNone)
            releaseVoice(key, event.fSampleOffset, c);
    }
    else if ((event.fStatus & 0xF0) == 0xB0 && event.fData1 == 64)
    {
        const int32_t value = event.fData2;
        if (!fChordChangedFlag && fLastSustain[ch] < 64 && value >= 64)
        {
            fSustainSent[ch] = 127;
            emit(PlugWrap::cMidiEvent{event.fSampleOffset, event.fStatus, 64, 127, 0});
        }
        else if (value < 64 && fSustainSent[ch] == 127)
        {
            // Also right after a chord change: a pedal that went out (passed before, or kept at 6.5) must come up.
            fSustainSent[ch] = 0;
            emit(PlugWrap::cMidiEvent{event.fSampleOffset, event.fStatus, 64, 0, 0});
        }
        fLastSustain[ch] = value;
    }
}

void cMidiChordTransformBlock::liftUncarriedPedals() noexcept
{
    for (int32_t c = 0; c < 16; ++c)
    {
        const size_t ch = static_cast<size_t>(c);
        const int32_t mode = truncatedInt32Or(fMode[ch], kModeOther, kStoreIntegerBound);
        if (mode == kModePass || mode == kModeVoicing)
            continue;
        // Blocking and the arpeggios pass no pedal: a pedal that went out before the mode changed would never be
        // lifted, so it is lifted now, and no re-voicing presses it again.
        if (fSustainSent[ch] == 127)
            emit(PlugWrap::cMidiEvent{0, static_cast<uint8_t>(0xB0 | c), 64, 0, 0});
        fSustainSent[ch] = 0;
        fLastSustain[ch] = 0;
    }
}

void cMidiChordTransformBlock::processMidiEvents(const cMidiBatch& input) noexcept
{
    cMidiBatch chord;
    chord.fTimeStamp = input.fTimeStamp;
    if (fChordInput.fActive)
    {
        if (fChordInput.fFrom)
            fChordInput.fFrom->processMidi(fChordInput.fFromPort, chord);
        fChordInput.fActive = false; // its source wakes it again for each batch that has events
    }
    deliverSyncedParams();
    liftUncarriedPedals();

    int32_t latestNoteOnTime = 0;
    const bool hadChordNotes = readChordInput(chord, latestNoteOnTime);
    evaluateChord(fStore->getFloat(fGlobalTimeId));

    // A chord key that was passed on ends with its own release, whatever the modes, the repeat switches or the
    // other chord keys are by then.
    for (const PlugWrap::cMidiEvent& event : chord.events())
        if (PlugWrap::endsNote(event))
            endPassedChordKey(event);
    if (hadChordNotes && chord.fCount > 0)
    {
        const PlugWrap::cMidiEvent& first = chord.events()[0];
        for (int32_t c = 0; c < 16; ++c)
        {
            const int32_t mode = truncatedInt32Or(fMode[static_cast<size_t>(c)], kModeOther, kStoreIntegerBound);
            if (mode < kModeUp || mode > kModeByKey || fPressOrder.size() > 1 ||
                fSingleNoteRepeat[static_cast<size_t>(c)] != 0.0f)
                continue;
            fLastPassedNote[static_cast<size_t>(c)] = fPressOrder.empty() ? -1 : first.fData1;
            // A release went out above, to the copies that sound.
            uint8_t& passed = fChordPassed[chordPassedIndex(first)];
            if (PlugWrap::startsNote(first) && passed < 255 && emit(first))
                ++passed;
        }
    }

    for (const PlugWrap::cMidiEvent& event : input.events())
    {
        const int32_t c = event.fStatus & 0x0F;
        const int32_t mode = truncatedInt32Or(fMode[static_cast<size_t>(c)], kModeOther, kStoreIntegerBound);
        // Whatever the channel's mode is now, a key that sounds ends on the note it became, and the
        // all-off controllers pass in every mode after the block has ended what it holds.
        if (PlugWrap::endsChannelNotes(event))
        {
            endChannel(event.fSampleOffset, c);
            emit(event);
        }
        else if (PlugWrap::endsNote(event) && sounds(event.fData1 & 0x7F, c))
            endKey(event.fData1 & 0x7F, event.fSampleOffset, c, &event);
        else if (mode == kModePass)
        {
            if (PlugWrap::startsNote(event) && fPassed[at(event.fData1 & 0x7F, c)] < 255)
                ++fPassed[at(event.fData1 & 0x7F, c)]; // a key struck again sounds twice: it is owed two endings
            else if ((event.fStatus & 0xF0) == 0xB0 && event.fData1 == 64)
            {
                // Followed as voicing follows it, so whichever mode comes next can lift what went out.
                fLastSustain[static_cast<size_t>(c)] = event.fData2;
                fSustainSent[static_cast<size_t>(c)] = event.fData2 >= 64 ? 127 : 0;
            }
            emit(event);
        }
        else if (mode == kModeVoicing)
            voice(event, c, latestNoteOnTime);
        else if (mode != kModeBlock)
            arpeggiate(event, c, mode);
    }
}

pBlock createMidiChordTransformBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMidiChordTransformBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMidiChordTransformBlock>(args);
}

} // namespace Block
