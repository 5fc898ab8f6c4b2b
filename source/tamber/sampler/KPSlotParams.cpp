// The slot's keys and their conversions into the fields the voices read.
// Routing, stack switching and the loading walk are in KPSlotStacks.cpp.

#include "tamber/sampler/KPSlotParams.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "platform/dsp/ScalarDsp.h"
#include "platform/model/ModelSets.h"
#include "tamber/globals/TamberGlobals.h"
#include "utilities/AudioThreadMark.h"
#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"
#include "utilities/SaturatingCast.h"

namespace Block
{

namespace
{
constexpr float kFallbackRate = 44100.0f;

struct cKeyDef
{
    // Not owned: points at a string literal or into the static bandNames below, both of which live
    // as long as the program.
    const char* name;
    float defaultValue;
};

// Keys 0 … 126 in registration order; the index is the listener's user id. 76 ("ChannelMixer") is a string key.
const cKeyDef* keyTable()
{
    // The table is built once, at the first call, and shared by all slots. The array is static
    // inside the lambda, so the returned pointer stays valid. The entries after "EQ_Enable" start
    // zeroed and are filled by the code below the list.
    static const auto table = [] {
        static cKeyDef keys[kKPSlotKeyCount] = {
            {"KPSelection", 0.0f},
            {"ReleaseKPSelection", 0.0f},
            {"ReleaseKPGain", 0.5f},
            {"PedalDownKPSelection", 0.0f},
            {"PedalDownKPGain", 0.5f},
            {"NoisesKPSelection", 0.0f},
            {"NoisesKPGain", 0.5f},
            {"Solo", 0.0f},
            {"Mute", 0.0f},
            {"Level", 0.7579823f},
            {"MicBalance", 0.5f},
            {"EnvFiltersEnable", 0.0f},
            {"ResponseEnable", 0.0f},
            {"Pitch_Enable", 0.0f},
            {"Pitch_Semitones", 0.0f},
            {"Pitch_Course", 0.5f},
            {"Pitch_OHRoomOffset", 0.5f},
            {"PitchEnv_Enable", 1.0f},
            {"PitchEnv_OffsetLevel", 0.5f},
            {"PitchEnv_Hold", 0.0f},
            {"PitchEnv_Release", 0.0f},
            {"PitchEnv_VelSens", 0.0f},
            {"PitchEnv_Curve", 0.0311228f},
            {"AmpEnv_Enable", 0.0f},
            {"AmpEnv_Attack", 0.0f},
            {"AmpEnv_AttackCurve", 0.5f},
            {"AmpEnv_AttackLevel", 1.0f},
            {"AmpEnv_Decay", 0.0f},
            {"AmpEnv_DecayCurve", 0.0311228f},
            {"AmpEnv_DecayLevel", 1.0f},
            {"AmpEnv_SustainHold", 1.0f},
            {"AmpEnv_SustainCurve", 0.5f},
            {"AmpEnv_SustainLevel", 1.0f},
            {"AmpEnv_Release", 1.0f},
            {"AmpEnv_ReleaseCurve", 0.0311228f},
            {"AmpEnv_ReleaseLevel", 0.0f},
            {"AmpEnv_Vel2Attack", 0.0f},
            {"Key2Volume", 0.5f},
            {"Filter_Enable", 0.0f},
            {"Filter_Type", 0.0f},
            {"Filter_Cutoff", 0.5f},
            {"Filter_XMod2Cutoff", 0.5f},
            {"Filter_Key2Cutoff", 0.5f},
            {"Filter_Vel2Cutoff", 0.5f},
            {"Filter_Resonance", 0.0f},
            {"Filter_Drive", 0.0f},
            {"FilterEnv_Enable", 1.0f},
            {"FilterEnv_Amount", 0.5f},
            {"FilterEnv_StartLevel", 0.5f},
            {"FilterEnv_Attack", 0.0f},
            {"FilterEnv_AttackCurve", 0.5f},
            {"FilterEnv_AttackLevel", 1.0f},
            {"FilterEnv_Decay", 0.5f},
            {"FilterEnv_DecayCurve", 0.0311228f},
            {"FilterEnv_DecayLevel", 0.5f},
            {"FilterEnv_SustainHold", 1.0f},
            {"FilterEnv_SustainCurve", 0.5f},
            {"FilterEnv_SustainLevel", 0.5f},
            {"FilterEnv_Release", 1.0f},
            {"FilterEnv_ReleaseCurve", 0.0311228f},
            {"FilterEnv_ReleaseLevel", 0.0f},
            {"FilterEnv_Vel2Amount", 0.0f},
            {"FilterEnv_Vel2Attack", 0.0f},
            {"FilterHiLo_Enable", 0.0f},
            {"FilterHiLo_LoFreq", 0.0f},
            {"FilterHiLo_HiFreq", 1.0f},
            {"NoteOffMode", 0.0f},
            {"MuteTime", 0.06f},
            {"HalfMuteTime", 0.24f},
            {"LongerCrossFadeForStrongLowKeys", 0.0f},
            {"AmpByVelMin", 0.0f},
            {"AmpByVelMax", 1.0f},
            {"AmpByVelCurve", 0.5f},
            {"LayerByVelMin", 0.0f},
            {"LayerByVelMax", 1.0f},
            {"LayerByVelCurve", 0.5f},
            {"ChannelMixer", 0.0f},
            {"RateShift", 0.5f},
            {"NoteTranspose", 0.0f},
            {"DisableReleaseFromKey", 128.0f},
            {"NoteRangeLow", 0.0f},
            {"NoteRangeHigh", 127.0f},
            {"SoftPedalAmount", 0.5f},
            {"TrigStyle", 0.0f},
            {"UseAlts", 1.0f},
            {"EQ_Enable", 0.0f},
        };
        // 86 … 121: frequency, gain and q of the twelve EQ bands.
        static std::string bandNames[kKPSlotEqBands * 3];
        // Three entries per band from index 86 on: band 0 takes 86 to 88 ("EQ_Band1_Freq",
        // "_Gain", "_Q") and band 11 ends at 121. applyKey undoes this with a division and a
        // remainder by three, so both places must change together.
        for (int32_t band = 0; band < kKPSlotEqBands; ++band)
        {
            const std::string stem = "EQ_Band" + std::to_string(band + 1) + "_";
            const float defaults[3] = {0.0f, 0.5f, 0.7f};
            const char* const suffixes[3] = {"Freq", "Gain", "Q"};
            for (int32_t part = 0; part < 3; ++part)
            {
                bandNames[band * 3 + part] = stem + suffixes[part];
                // The key borrows the characters of the string, so bandNames must not be assigned
                // again once this pointer is taken.
                keys[86 + band * 3 + part] = {bandNames[band * 3 + part].c_str(), defaults[part]};
            }
        }
        keys[122] = {"EQ_Env_Enable", 0.0f};
        // 0.6666667 is the neutral point of the two envelope levels: applyKey maps it to 0.
        keys[123] = {"EQ_Env_InitialLevel", 0.6666667f};
        keys[124] = {"EQ_Env_ReleaseTime", 0.0f};
        keys[125] = {"EQ_Env_ReleaseLevel", 0.6666667f};
        keys[126] = {"EQ_Env_Curve", 0.5f};
        return keys;
    }();
    return table;
}

constexpr int32_t kChannelMixerKey = 76;
// The order is part of the user id: applyChannelKey takes the remainder by four and reads 0 as
// level, 1 as pan, 2 as width and 3 as invert.
const char* const kChannelSuffixes[4] = {"_Level", "_Pan", "_Width", "_Invert"};
// Neutral once converted: level 0.5 gives 0 dB, pan 0.5 gives 0 (centre), width 1 gives full width
// and invert 0 gives a positive sign.
const float kChannelDefaults[4] = {0.5f, 0.5f, 1.0f, 0.0f};

// The level laws grow without bound past the top of their scale (1), where a script's stray number would send an
// infinite gain to the host: a value past the top plays at the top, and one that is no number is silence.
float dB40(float v)
{
    // The comparison is negated on purpose: NaN fails every comparison, so it lands here, where a
    // plain v < 0.01f would let it through. The bound also keeps the division by x away from zero.
    if (!(v >= 0.01f))
        return 0.0f;
    const float x = std::min(v, 1.0f);
    // In dB this is -1/x + 40x - 29. The top, x = 1, gives +10 dB (a gain of about 3.16), the
    // "Level" default 0.7579823 gives 0 dB, and 0.01 gives about -129 dB, so the cut to 0 is a
    // tiny jump.
    return std::pow(10.0f, (-1.0f / x + 40.0f * x - 29.0f) / 20.0f);
}
float dB25(float v)
{
    if (!(v >= 0.02f))
        return 0.0f;
    const float x = std::min(v, 1.0f);
    // Tops out at unity: x = 1 gives -1 + 25 - 24 = 0 dB, and 0.02 gives -73.5 dB. The amplitude
    // envelope levels use it, so their default of 1 is a gain of 1.
    return std::pow(10.0f, (-1.0f / x + 25.0f * x - 24.0f) / 20.0f);
}
float freq(float v)
{
    // Exponential scale in Hz over three decades: 0 gives 20, 0.5 gives about 632 and 1 gives
    // 20000.
    return 20.0f * std::pow(1000.0f, v);
}
float curve(float v)
{
    // Keeps the curve strictly between 0 and 1, so neither end value reaches an envelope shape.
    return v < 0.00001f ? 0.00001f : std::min(v, 0.99999f);
}
bool flag(float v)
{
    // Exactly 0.5 counts as on here. "UseAlts" and the channels' invert key test v > 0.5f instead,
    // where 0.5 is off.
    return v >= 0.5f;
}
// Seconds of an envelope segment for raw value x on the time curve.
float timeCurve(float x, float scale, float offset)
{
    // For x from 0 to 1 the fraction runs from 0 to 1, slowly at first, so the result runs from
    // offset to scale + offset. With x = 0.5 it is 0.0875 / 0.575, about 0.152, which makes 1.07 s
    // at scale 7. The divisor falls from 0.65 to 0.35 over that range and so stays above zero.
    return (x * x * 0.35f) / ((x * x * -0.3f + 1.0f) + -0.35f) * scale + offset;
}
float rateOf(float steps)
{
    // Turns a number of steps into the progress per step. Below 0.01 steps the result is held at
    // 100, which equals 1 / 0.01, so the limit joins without a jump and zero steps need no
    // division.
    return steps < 0.01f ? 100.0f : 1.0f / steps;
}

// Shapes are plain records the audio thread steps through: every word is written in one relaxed store.
void put(float& field, float value)
{
    // Relaxed order protects the single word, not the group: a reader can meet a new level beside
    // a curve that is still the old one. Code that needs several fields to change together cannot
    // rely on this.
    std::atomic_ref<float>(field).store(value, std::memory_order_relaxed);
}
void put(int32_t& field, int32_t value)
{
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
}

// Reading side of the words written with OrboThreads::atomicSet. It takes a const volatile
// reference so that the const getters can use it, and gives no ordering with other fields.
int32_t loadWord(const volatile int32_t& value)
{
    return __atomic_load_n(&value, __ATOMIC_RELAXED);
}
} // namespace

float slotGainDb18(float v) noexcept
{
    if (!(v >= 0.005f))
        return 0.0f;
    const float x = std::min(v, 1.0f); // as the laws above: the top past it, silence for no number
    // Here 0.5 is unity: -2 + 9 - 7 = 0 dB. The top, 1, gives +10 dB. The gain keys for release,
    // pedal-down and noises and the channel levels go through this law, so their default of 0.5
    // leaves the signal as it is.
    return std::pow(10.0f, (-1.0f / x + 18.0f * x - 7.0f) / 20.0f);
}

// Binding a key also applies its value, so applyKey runs many times in here. The owner, when there
// is one, therefore gets UpdateAnySlotActive and GetFilterEnvUpdateRate calls before this
// constructor returns and must be ready for them.
cAEKPSlotParams::cAEKPSlotParams(cAEKPSlot& slot, const cCreateArguments& args, iOwnerCallbacks* owner,
                                 const std::vector<std::string>& pairNames)
    : fStore(args.fStore), fHandle(args.fObserverHandle), fPrefix(args.fPrefix), fSlot(&slot),
      fGlobals(args.fGlobals), fOwner(owner)
{
    // Must come before the keys are bound: applySelection compares the new id with both of these
    // words.
    for (int32_t kind = 0; kind < kKPSlotKinds; ++kind)
    {
        OrboThreads::atomicSet(&fSelectedId[kind], 0);
        OrboThreads::atomicSet(&fCurrentId[kind], 0);
    }

    // Fixed values first: the stored keys below apply over them, so a restored preset is in effect at once.
    for (int32_t k = 0; k < kKPSlotChannels; ++k)
    {
        fMixerMap[k] = k;
        fOutputChannel[k] = slot.fChannelMap[k];
        for (auto& extra : fExtraOutputs[k])
            extra = -1;
    }
    for (int32_t p = 0; p < kKPSlotPlayers; ++p)
        OrboThreads::atomicSet(&fPlayerEnabled[p], 1);
    fRouted = true;
    for (int32_t band = 0; band < kKPSlotEqBands; ++band)
    {
        fEqBandFreq[band] = 0.0f;
        fEqBandGain[band] = 0.0f;
        fEqBandQ[band] = 0.7f;
    }
    // Common start of the four shapes. Loop start and end are the same stage, and the callers
    // below pass the last one (count - 1).
    const auto initShape = [](cAEEnvelopeShape& shape, int32_t count, int32_t loop) {
        shape.fFlag = false;
        shape.fStageCount = count;
        shape.fLoopStart = loop;
        shape.fLoopEnd = loop;
        shape.fTimeScale = 1.0f;
    };
    initShape(fPitchEnvShape, 3, 2);
    // The pitch envelope ends at no offset. Levels 0 and 1 come from key 18 and curve 1 from key
    // 22. Level 2 and curve 0 have no key, so the values set here stay.
    fPitchEnvShape.fLevels[2] = 0.0f;
    fPitchEnvShape.fCurves[0] = 0.5f;
    initShape(fModEnvShape, 2, 1);
    fModEnvShape.fCurves[0] = 0.5f;
    initShape(fAmpEnvShape, 5, 4);
    // The amplitude envelope starts from silence. Its keys write levels 1 to 4 and leave this one
    // alone, unlike the filter envelope, whose level 0 is replaced by key 48.
    fAmpEnvShape.fLevels[0] = 0.0f;
    initShape(fFilterEnvShape, 5, 4);
    fFilterEnvShape.fLevels[0] = 0.0f;

    // Room for all fixed keys and the four keys of each channel pair. It keeps push_back in
    // bindKey from allocating, which could otherwise throw after the listener was added and leave
    // that listener unrecorded.
    fKeyIds.reserve(kKPSlotKeyCount + 4 * kKPSlotPairs);
    try
    {
        // Looked up without the prefix and not created when absent. It is bound ahead of the keys,
        // so the rates they derive already use the store's value. Without it, objectChanged falls
        // back to fSampleRate.
        fSampleRateId = fStore->find("SampleRate");
        if (fSampleRateId >= 0)
        {
            fStore->addListener(fHandle, fSampleRateId, 0, this, false);
            objectChanged(fSampleRateId, 0);
        }

        const std::string slotStem = fPrefix + slot.fName + "_";
        const std::string setName = fPrefix + slot.fName;
        const cKeyDef* keys = keyTable();
        for (int32_t index = 0; index < kKPSlotKeyCount; ++index)
        {
            // The mixer key needs a string object in the store and its own registration call. Its
            // table default of 0 is not used.
            const bool isString = index == kChannelMixerKey;
            const std::string key = slotStem + keys[index].name;
            // True when the store did not have the key and bindKey made it. Keys that were there
            // before are not added to the prefix or state sets again.
            const bool absent = bindKey(key, index, keys[index].defaultValue, isString) < 0;
            if (isString)
                Model::registerStringParam(fStore, args.fAddToPrefixSet && absent, setName, key, "",
                                           args.fAddToStateSet && absent);
            else
                Model::registerParam(fStore, args.fAddToPrefixSet && absent, setName, key,
                                     args.fAddToStateSet && absent, keys[index].defaultValue);
        }

        const size_t pairs = std::min(pairNames.size(), static_cast<size_t>(kKPSlotPairs));
        if (pairNames.size() > pairs)
            trace("KPSlot %s: channel names after the eighth (from %s on) have no channel mix; their keys are not "
                  "made",
                  slot.fName.c_str(), pairNames[pairs].c_str());
        for (size_t c = 0; c < pairs; ++c)
        {
            const std::string channelSet = setName + "_" + pairNames[c];
            for (int32_t suffix = 0; suffix < 4; ++suffix)
            {
                const std::string key = slotStem + pairNames[c] + kChannelSuffixes[suffix];
                // The user id is the running count, which must equal the key's position in
                // fKeyIds, because removeListeners uses that position as the user id.
                const bool absent = bindKey(key, fKeyCount, kChannelDefaults[suffix], false) < 0;
                // Counted after bindKey, which has by then applied the key with a user id equal to
                // the old count. The range check in applyKey leaves room above fKeyCount for this.
                ++fKeyCount;
                Model::registerParam(fStore, args.fAddToPrefixSet && absent, channelSet, key,
                                     args.fAddToStateSet && absent, kChannelDefaults[suffix]);
            }
        }
    }
    catch (...)
    {
        // The handle outlives this object: nothing may stay registered on it.
        removeListeners();
        // A constructor that throws gets no destructor call, which is why the listeners are
        // withdrawn here before the exception goes on.
        throw;
    }
    fConstructing = false;
}

// Gives back the use counts this slot holds, then withdraws the listeners. The stacks are found
// through fSlot and fGlobals and the owner is told, so all three must still be alive at this
// point.
cAEKPSlotParams::~cAEKPSlotParams()
{
    for (int32_t kind = 0; kind < kKPSlotKinds; ++kind)
    {
        const int32_t selected = selectedId(kind);
        const int32_t current = currentId(kind);
        if (current != 0 || selected != 0)
        {
            if (gTraceFlag && !isAudioThread())
                trace("UpdateKitPieceId from %d to %d", static_cast<int>(selected), 0);
            OrboThreads::atomicSet(&fSelectedId[kind], 0);
        }
        // Only what is held is released: the stacks of id 0 are not taken on the way out.
        if (fHolding[kind])
        {
            // Releases the id that is held, not the one last selected, since the two differ while
            // a switch is pending. The count goes back with the same fHeldPlayers value kept for
            // this kind. Positions without a stack give null and are skipped.
            for (int32_t s = 0; s < static_cast<int32_t>(fSlot->fStrokeTypeIds.size()); ++s)
                if (const std::shared_ptr<iMultiSample> stack = stackOf(current, s))
                    stack->ChangeUseCount(-1, fHeldPlayers[kind]);
            // The flag and the current id are cleared before the owner is called, so an owner that
            // looks at this slot in the callback finds it already empty.
            fHolding[kind] = false;
            OrboThreads::atomicSet(&fCurrentId[kind], 0);
            if (fOwner != nullptr)
                fOwner->OnStacksChanged();
        }
        OrboThreads::atomicSet(&fCurrentId[kind], 0);
    }
    removeListeners();
}

// Finds or makes a store key, listens to it and applies its present value. An existing key keeps
// its value and defaultValue is ignored, which is how a restored preset wins. The return value is
// the id found before any creation, so a negative result means the key was made here.
int32_t cAEKPSlotParams::bindKey(const std::string& name, int32_t userId, float defaultValue, bool isString)
{
    int32_t id = fStore->find(name.c_str());
    const int32_t found = id;
    if (id < 0)
    {
        id = fStore->create(name.c_str(), isString ? Model::kTypeString : Model::kTypeFloat);
        // Set before the listener is added, so the default does not come back as a change. The
        // value is applied once, by the direct objectChanged call below.
        if (!isString)
            fStore->setFloat(id, defaultValue);
    }
    fStore->addListener(fHandle, id, userId, this, false);
    fKeyIds.push_back(id);
    objectChanged(id, userId);
    return found;
}

// Also serves a constructor that failed half way: fKeyIds then holds just the keys bound so far.
// Handle, id, user id and this must be the same four values that were given to addListener.
void cAEKPSlotParams::removeListeners() noexcept
{
    try
    {
        if (fSampleRateId >= 0)
            fStore->removeListener(fHandle, fSampleRateId, 0, this);
        for (size_t userId = 0; userId < fKeyIds.size(); ++userId)
            fStore->removeListener(fHandle, fKeyIds[userId], static_cast<int>(userId), this);
    }
    catch (...)
    {
        trace("KPSlot %s: could not withdraw its store listeners", fSlot->fName.c_str());
    }
    fKeyIds.clear();
}

// The id last asked for. It can run ahead of currentId, because applySelection writes this one and
// leaves the current id alone.
int32_t cAEKPSlotParams::selectedId(int32_t kind) const noexcept
{
    return loadWord(fSelectedId[kind]);
}

int32_t cAEKPSlotParams::currentId(int32_t kind) const noexcept
{
    return loadWord(fCurrentId[kind]);
}

bool cAEKPSlotParams::playerEnabled(int32_t player) const noexcept
{
    return loadWord(fPlayerEnabled[player]) != 0;
}

// Loads the flags one by one, so a change made during the copy can show in some entries and not in
// others.
void cAEKPSlotParams::copyPlayerFlags(int32_t (&flags)[kKPSlotPlayers]) const noexcept
{
    for (int32_t p = 0; p < kKPSlotPlayers; ++p)
        flags[p] = loadWord(fPlayerEnabled[p]);
}

void cAEKPSlotParams::objectChanged(int id, int userId)
{
    // The rate is bound with user id 0, the same as "KPSelection", so the object id has to tell
    // them apart. The test for >= 0 keeps an unbound rate (a negative id) from matching.
    if (id == fSampleRateId && fSampleRateId >= 0 && userId == 0)
    {
        applySampleRate(fStore->getFloat(id));
        return;
    }
    // Handled before the float path below, since this object holds a string and has no float to
    // read.
    if (userId == kChannelMixerKey)
    {
        UpdateChannelMixer(id);
        return;
    }
    // Read from the store rather than from the cached copy, so a key that changes just before the
    // rate's own notification arrives is already converted with the new rate.
    const float sr = fSampleRateId >= 0 ? fStore->getFloat(fSampleRateId) : fSampleRate.load();
    applyKey(userId, fStore->getFloat(id), sr);
}

void cAEKPSlotParams::applySelection(int32_t kind, float v)
{
    const int32_t n = truncatedInt32(v);
    const int32_t selected = selectedId(kind);
    // Both ids must match before the call is dropped. With 5 current and 7 selected, asking for 5
    // again has to write 5 back, or the pending change to 7 would still stand.
    if (currentId(kind) == n && selected == n)
        return;
    // The audio thread traces nothing; the idle tick's switch traces the change.
    if (gTraceFlag && !isAudioThread())
        trace("UpdateKitPieceId from %d to %d", static_cast<int>(selected), static_cast<int>(n));
    OrboThreads::atomicSet(&fSelectedId[kind], n);
}

// The case numbers are positions in keyTable, so moving an entry there means renumbering here.
// Many keys store their raw value first and then recompute what depends on it; the update methods
// read the fields, so that order matters. sr is used just by the keys whose results depend on the
// rate.
void cAEKPSlotParams::applyKey(int32_t userId, float v, float sr)
{
    switch (userId)
    {
    case 0: applySelection(0, v); break;
    case 1: applySelection(1, v); break;
    case 2: fReleaseGain = slotGainDb18(v); break;
    case 3: applySelection(2, v); break;
    case 4: fPedalDownGain = slotGainDb18(v); break;
    case 5: applySelection(3, v); break;
    case 6: fNoisesGain = slotGainDb18(v); break;
    // The flag is stored before the owner is told, so an owner that reads it back sees the new
    // state.
    case 7:
        fSolo = flag(v);
        if (fOwner != nullptr)
            fOwner->UpdateAnySlotActive();
        break;
    case 8: fMute = flag(v); break;
    case 9: fLevel = dB40(v); break;
    case 10: fMicBalance = v; break;
    // This switch gates both the pitch offsets and the tone filters, so both sets of derived
    // values are rebuilt.
    case 11:
        fEnvFiltersEnable = flag(v);
        updatePitchFactors();
        updateToneCoefficients(sr);
        break;
    case 12: fResponseEnable = flag(v); break;
    case 13: fPitchEnable = flag(v); updatePitchFactors(); break;
    case 14: fPitchSemitones = v; updatePitchFactors(); break;
    // An offset in octaves, -1 to 1, used as a power of two: 0.5 gives none and 0.75 gives half an
    // octave up.
    case 15: fPitchCoarse = 2.0f * v - 1.0f; updatePitchFactors(); break;
    case 16: fPitchRoomOffset = 2.0f * v - 1.0f; updatePitchFactors(); break;
    case 17: fPitchEnvEnable = flag(v); break;
    case 18:
        // Maps 0 to 1 onto -2 to 2, with 0.5 as no offset. Levels 0 and 1 get the same value, so
        // the envelope stays flat through its hold stage and then moves to level 2, which is 0.
        fPitchEnvOffset = 4.0f * v - 2.0f;
        put(fPitchEnvShape.fLevels[0], fPitchEnvOffset);
        put(fPitchEnvShape.fLevels[1], fPitchEnvOffset);
        break;
    case 19: fPitchEnvHold = v; updateEnvelopeRates(sr); break;
    case 20: fPitchEnvRelease = v; updateEnvelopeRates(sr); break;
    case 21: fPitchEnvVelSens = v; break;
    case 22: put(fPitchEnvShape.fCurves[1], curve(v)); break;
    case 23: fAmpEnvEnable = flag(v); break;
    case 24: fAmpAttack = v; updateEnvelopeRates(sr); break;
    case 27: fAmpDecay = v; updateEnvelopeRates(sr); break;
    case 30: fAmpSustainHold = v; updateEnvelopeRates(sr); break;
    case 33: fAmpRelease = v; updateEnvelopeRates(sr); break;
    case 25: put(fAmpEnvShape.fCurves[0], curve(v)); break;
    case 28: put(fAmpEnvShape.fCurves[1], curve(v)); break;
    case 31: put(fAmpEnvShape.fCurves[2], curve(v)); break;
    case 34: put(fAmpEnvShape.fCurves[3], curve(v)); break;
    case 26: put(fAmpEnvShape.fLevels[1], dB25(v)); fAmpDecayStartStage = -1; break;
    case 29: put(fAmpEnvShape.fLevels[2], dB25(v)); fAmpDecayStartStage = -1; break;
    case 32: put(fAmpEnvShape.fLevels[3], dB25(v)); fAmpDecayStartStage = -1; break;
    case 35: put(fAmpEnvShape.fLevels[4], v); fAmpDecayStartStage = -1; break;
    case 36: fAmpVelToAttack = v; break;
    case 37: fKeyToVolume = v; break;
    case 38: fFilterEnable = flag(v); break;
    case 39: fFilterType = v; break;
    case 40: fFilterCutoff = v; break;
    case 41: fFilterXModToCutoff = v; break;
    case 42: fFilterKeyToCutoff = v; break;
    case 43: fFilterVelToCutoff = v; break;
    case 44: fFilterResonance = v; break;
    case 45: fFilterDrive = v; break;
    case 46: fFilterEnvEnable = flag(v); break;
    case 47: fFilterEnvDepth = v; break;
    case 48: put(fFilterEnvShape.fLevels[0], v); break;
    case 49: fFilterEnvAttack = v; updateEnvelopeRates(sr); break;
    case 52: fFilterEnvDecay = v; updateEnvelopeRates(sr); break;
    case 55: fFilterEnvSustainHold = v; updateEnvelopeRates(sr); break;
    case 58: fFilterEnvRelease = v; updateEnvelopeRates(sr); break;
    case 50: put(fFilterEnvShape.fCurves[0], curve(v)); break;
    case 53: put(fFilterEnvShape.fCurves[1], curve(v)); break;
    case 56: put(fFilterEnvShape.fCurves[2], curve(v)); break;
    case 59: put(fFilterEnvShape.fCurves[3], curve(v)); break;
    case 51: put(fFilterEnvShape.fLevels[1], v); break;
    case 54: put(fFilterEnvShape.fLevels[2], v); break;
    case 57: put(fFilterEnvShape.fLevels[3], v); break;
    case 60: put(fFilterEnvShape.fLevels[4], v); break;
    case 61: fFilterEnvVelToAmount = v; break;
    case 62: fFilterEnvVelToAttack = v; break;
    case 63: fHiLoEnable = flag(v); updateToneCoefficients(sr); break;
    case 64: fLoFreq = freq(v); updateToneCoefficients(sr); break;
    case 65: fHiFreq = freq(v); updateToneCoefficients(sr); break;
    case 66: fNoteOffMode = flag(v); updateLoopStages(); break;
    // The floor of a microsecond keeps the divisor in updateFadeSteps above zero when the key is
    // 0.
    case 67: fMuteTime = std::max(v, 0.000001f); updateFadeSteps(sr); break;
    case 68: fHalfMuteTime = std::max(v, 0.000001f); updateFadeSteps(sr); break;
    case 69: fLongerCrossFade = v; break;
    case 70: fAmpByVelMin = v; break;
    case 71: fAmpByVelMax = v; break;
    case 72: fAmpByVelCurve = v; break;
    case 73: fLayerByVelMin = v; break;
    case 74: fLayerByVelMax = v; break;
    case 75: fLayerByVelCurve = v; break;
    case 77:
    {
        // Semitones from -12 to 12, cut toward zero: 0.6 gives 2.5, hence 2 and a factor of about
        // 1.122. Both ends reach 12.5 and are cut to 12. Because of the cut, the middle step is
        // twice as wide, and values from about 0.46 to 0.54 give no shift.
        const int32_t shift = std::clamp(truncatedInt32(25.0f * v - 12.5f), -12, 12);
        fRateShift = shift;
        fRateFactor = std::pow(2.0f, static_cast<float>(shift) / 12.0f);
        break;
    }
    case 78: fNoteTranspose = truncatedInt32(v); break;
    case 79: fDisableReleaseFromKey = truncatedInt32(v); break;
    case 80: fNoteRangeLow = truncatedInt32(v); break;
    case 81: fNoteRangeHigh = truncatedInt32(v); break;
    case 82: fSoftPedalAmount = v; break;
    case 83: fTrigStyle = truncatedInt32(v); break;
    case 84: fUseAlts = v > 0.5f; break;
    case 85: fEqEnable = flag(v); break;
    case 122: fEqEnvEnable = v >= 0.5f ? 1.0f : 0.0f; break;
    // Centres the level on the default: 0.6666667 gives 0, 0 gives -1 and 1 gives 0.5.
    case 123: put(fModEnvShape.fLevels[0], (v - 0.6666667f) / 0.6666667f); break;
    case 124: fEqEnvReleaseTime = v; updateEnvelopeRates(sr); break;
    case 125: put(fModEnvShape.fLevels[1], (v - 0.6666667f) / 0.6666667f); break;
    case 126: put(fModEnvShape.fCurves[0], curve(v)); break;
    default:
        if (userId >= 86 && userId < 86 + 3 * kKPSlotEqBands)
        {
            // User id 100 gives 14 / 3 = band 4 with remainder 2, its q.
            const int32_t band = (userId - 86) / 3;
            switch ((userId - 86) % 3)
            {
            // Zero stays 0 instead of becoming the 20 Hz that freq would return, so the default
            // remains distinct from a real frequency.
            case 0: fEqBandFreq[band] = v > 0.0f ? freq(v) : 0.0f; break;
            case 1: fEqBandGain[band] = v; break;
            default: fEqBandQ[band] = v; break;
            }
        }
        else if (userId >= kKPSlotKeyCount && userId < fKeyCount + 4)
            applyChannelKey(userId, v);
        break;
    }
}

// Stores one of a pair's four values and then rebuilds all four matrix gains, as each of them
// depends on level, pan and width together. With 127 fixed keys, user id 132 is pair 1, remainder
// 1: its pan.
void cAEKPSlotParams::applyChannelKey(int32_t userId, float v)
{
    const int32_t pair = (userId - kKPSlotKeyCount) / 4;
    if (pair >= kKPSlotPairs)
        return;
    cAEChannelMix& mix = fChannelMix[pair];
    switch ((userId - kKPSlotKeyCount) % 4)
    {
    case 0: mix.fLevel = mix.fSign * slotGainDb18(v); break;
    case 1: mix.fPan = 2.0f * v - 1.0f; break;
    case 2: mix.fWidth = 2.0f * v - 1.0f; break;
    default:
        mix.fSign = v > 0.5f ? -1.0f : 1.0f;
        // The magnitude is taken first, so applying the same invert value twice does not flip the
        // sign back. The level case multiplies by the stored sign, so the two keys can arrive in
        // either order.
        mix.fLevel = std::fabs(mix.fLevel) * mix.fSign;
        break;
    }
    // The pan law: each source is panned by pan -/+ the width that fits beside it; -1 is hard left.
    const float pan = mix.fPan;
    const float width = mix.fWidth;
    const float level = mix.fLevel;
    // The width is cut to the room left beside the pan and keeps its sign; a negative width swaps
    // the sides. Pan 0.5 with width 1 fits 0.5, so the left source sits at 0 and the right one at
    // 1.
    const float fitted = width == 0.0f ? 0.0f : std::copysign(std::min(std::fabs(width), 1.0f - std::fabs(pan)), width);
    const float a = pan - fitted;
    const float b = pan + fitted;
    // A source at -1 gets 2 x 2 / 4 = 1 on its left and 0 on its right, and one at 0 gets 0.75 on
    // both. Centre pan with full width thus passes left and right through unchanged at the pair's
    // level.
    mix.fLeftToLeft = level * (1.0f - a) * (a + 3.0f) / 4.0f;
    mix.fRightToLeft = level * (1.0f - b) * (b + 3.0f) / 4.0f;
    mix.fLeftToRight = level * (3.0f - a) * (a + 1.0f) / 4.0f;
    mix.fRightToRight = level * (3.0f - b) * (b + 1.0f) / 4.0f;
}

void cAEKPSlotParams::applySampleRate(float sr)
{
    fSampleRate = sr;
    updateFadeSteps(sr);
    // The argument is a frequency as a fraction of the sample rate: 40 Hz at 48000 is about
    // 0.00083. Without a usable rate it is held just below one half.
    fGainRamp = onePoleCoefficient(sr > 0.0f ? 40.0f / sr : 0.49999f);
    updateEnvelopeRates(sr);
    updateToneCoefficients(sr);
}

void cAEKPSlotParams::updateFadeSteps(float sr)
{
    const float fs = sr == 0.0f ? kFallbackRate : sr;
    // The progress per step of a fade from 1 to 0. A mute time of 0.06 s at 44100 is 2646 frames
    // and gives 2 / 2646, so the fade takes 1323 steps, half as many as there are frames.
    fKillStep = 2.0f / (fMuteTime * fs);
    fReleaseStep = 2.0f / (fs * fHalfMuteTime);
}

void cAEKPSlotParams::updateToneCoefficients(float sr)
{
    if (fEnvFiltersEnable && fHiLoEnable)
    {
        const float k = 1.0f / (sr == 0.0f ? kFallbackRate : sr);
        const float lo = fLoFreq;
        const float hi = fHiFreq;
        // The low pass is not allowed below the high pass corner: with lo at 1000 Hz and hi at 500
        // Hz, both use 1000 Hz.
        fToneLowPass = onePoleCoefficient(std::max(lo, hi) * k);
        fToneHighPass = onePoleCoefficient(lo * k);
    }
    else
    {
        fToneLowPass = 1.0f;
        fToneHighPass = 0.0f;
    }
}

void cAEKPSlotParams::updatePitchFactors()
{
    const float s = fPitchSemitones / 12.0f;
    if (fEnvFiltersEnable && fPitchEnable)
    {
        fMonoPitchFactor = std::pow(2.0f, fPitchCoarse + s);
        fStereoPitchFactor = std::pow(2.0f, fPitchCoarse + fPitchRoomOffset + s);
    }
    else
    {
        fMonoPitchFactor = std::pow(2.0f, s);
        fStereoPitchFactor = std::pow(2.0f, s);
    }
}

void cAEKPSlotParams::updateEnvelopeRates(float sr)
{
    // The filter envelope's interval is asked for here and not kept, so a change of it shows in
    // the rates at the next call. Without an owner it is 2, and the floor of 1 keeps the division
    // below valid.
    int32_t interval = fOwner != nullptr ? fOwner->GetFilterEnvUpdateRate() : 2;
    interval = std::max(interval, 1);

    // The pitch and EQ envelopes count one step per eight frames, hence the division by 8.
    put(fPitchEnvShape.fRates[0], rateOf(timeCurve(fPitchEnvHold, 0.5f, 0.0f) * sr / 8.0f));
    put(fPitchEnvShape.fRates[1], rateOf(timeCurve(fPitchEnvRelease, 10.0f, 0.0f) * sr / 8.0f));
    put(fModEnvShape.fRates[0], rateOf(timeCurve(fEqEnvReleaseTime, 5.0f, 0.0f) * sr / 8.0f));

    // Attack, decay, sustain hold and release: scale and offset of their time curves.
    const float scales[4] = {7.0f, 6.995f, 6.995f, 14.995f};
    const float offsets[4] = {0.0f, 0.005f, 0.005f, 0.005f};
    // The raw times are kept in fields so that all rates can be rebuilt when the sample rate
    // changes. At full scale attack, decay and hold last 7 s and release 15 s.
    const float amp[4] = {fAmpAttack, fAmpDecay, fAmpSustainHold, fAmpRelease};
    const float filter[4] = {fFilterEnvAttack, fFilterEnvDecay, fFilterEnvSustainHold, fFilterEnvRelease};
    for (int32_t stage = 0; stage < 4; ++stage)
    {
        // One step per two frames. An attack of 0.5 at 48000 is about 1.065 s, or 25565 steps. A
        // decay of 0 still lasts 0.005 s, or 120 steps, while an attack of 0 has no steps and gets
        // the rate ceiling.
        put(fAmpEnvShape.fRates[stage], rateOf(timeCurve(amp[stage], scales[stage], offsets[stage]) * sr * 0.5f));
        put(fFilterEnvShape.fRates[stage],
            rateOf(timeCurve(filter[stage], scales[stage], offsets[stage]) * sr / static_cast<float>(interval)));
    }
}

void cAEKPSlotParams::updateLoopStages()
{
    // With note-off mode a held note waits before the release stage until its note-off.
    const int32_t loop = fNoteOffMode ? 3 : 4;
    // Stage 3 is the release and 4 is the last stage, so without note-off mode the envelope runs
    // through its release before it reaches the loop. The pitch and EQ shapes keep the loop set in
    // the constructor.
    put(fAmpEnvShape.fLoopStart, loop);
    put(fAmpEnvShape.fLoopEnd, loop);
    put(fFilterEnvShape.fLoopStart, loop);
    put(fFilterEnvShape.fLoopEnd, loop);
}

// Translates a position in the slot's stroke list into a stroke id and asks the globals for that
// stack. Null comes back without globals, for a position outside the list and for a negative
// stroke id, so callers test the result. An id of 0 is passed on like any other.
std::shared_ptr<iMultiSample> cAEKPSlotParams::stackOf(int32_t id, int32_t strokePosition) const
{
    if (!fGlobals || strokePosition < 0 || strokePosition >= static_cast<int32_t>(fSlot->fStrokeTypeIds.size()))
        return nullptr;
    const int32_t stroke = fSlot->fStrokeTypeIds[static_cast<size_t>(strokePosition)];
    if (stroke < 0)
        return nullptr;
    return fGlobals->getStackData(id, stroke);
}

} // namespace Block
