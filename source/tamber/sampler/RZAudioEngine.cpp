// The drum sampler engine's set-up, its owner callbacks and idle tick, the
// voice pool and the voice queries. MIDI and note handling are in
// RZAudioEngineMidi.cpp, triggering and voice allocation in
// RZAudioEngineTrigger.cpp.

#include "tamber/sampler/RZAudioEngine.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/model/ModelSets.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/samples/AESampleDataSupplier.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{
cCubicRow gCubicTable[256];
std::once_flag gCubicTableOnce;

// Row r holds the weights for a read position r / 256 of the way from frame n to frame n+1. Row 0
// is 0, 1, 0, 0 and returns frame n exactly; row 128 is -0.0625, 0.5625, 0.5625, -0.0625. The four
// weights of a row sum to 1, so a constant signal keeps its level.
void fillCubicTable()
{
    for (int32_t r = 0; r < 256; ++r)
    {
        const double t = static_cast<float>(r) * 0.00390625f;
        const double t2 = t * t;
        const double t3 = t2 * t;
        gCubicTable[r].fWeights[0] = static_cast<float>(-t * (1.0 - t) * (1.0 - t) / 2.0);
        gCubicTable[r].fWeights[1] = static_cast<float>((3.0 * t3 - 5.0 * t2 + 2.0) / 2.0);
        gCubicTable[r].fWeights[2] = static_cast<float>((-3.0 * t3 + 4.0 * t2 + t) / 2.0);
        gCubicTable[r].fWeights[3] = static_cast<float>((t3 - t2) / 2.0);
    }
}

} // namespace

int32_t voiceCountOf(float value) noexcept
{
    // Only NaN differs from itself. The limits are tested before the cast because converting a
    // float outside the integer range is undefined; 37.9 passes both tests and gives 37.
    if (!(value == value) || value < 1.0f)
        return 1;
    if (value >= static_cast<float>(kAEVoiceCount))
        return kAEVoiceCount;
    return std::clamp(static_cast<int32_t>(value), 1, kAEVoiceCount);
}

namespace
{

// A missing list or one that is too short reads as gain 0, so such a player adds nothing to a
// loudness.
float channelGain(const std::vector<float>* gains, int32_t index)
{
    return gains != nullptr && index < static_cast<int32_t>(gains->size()) ? (*gains)[static_cast<size_t>(index)]
                                                                            : 0.0f;
}

// A player's read position in source frames.
double positionOf(const cAELayerPlayer& player)
{
    // The fraction counts in 256ths of a frame: frame 10 with fraction 64 is position 10.25.
    return static_cast<double>(player.fFrame) + static_cast<double>(player.fFrac) / 256.0;
}
} // namespace

const cCubicRow* cubicInterpolationTable()
{
    // Threads that arrive during the first fill wait for it, and afterwards the table is only
    // read.
    std::call_once(gCubicTableOnce, fillCubicTable);
    return gCubicTable;
}

int32_t filterUpdateInterval(float value) noexcept
{
    // Voices step their filters in whole powers of two per batch: 1 would need 64 steps in a 32-step array.
    const float limited = value == value ? std::clamp(value, 1.0f, 64.0f) : 2.0f;
    const int32_t whole = static_cast<int32_t>(limited);
    int32_t interval = 2;
    // Doubles while the next power still fits: 20 goes 2, 4, 8, 16 and stops because 32 is too
    // large. A value of 1 never enters the loop and gives 2.
    while (interval * 2 <= whole)
        interval *= 2;
    return interval;
}

cAEVoicePool::cAEVoicePool(cRZAudioEngine* engine, const scAEGlobals& configuration) : fEngine(engine)
{
    // The counters get their final sizes here, so ChooseVoiceToSteal only has to refill them and
    // allocates nothing while choosing.
    fSlotCount = static_cast<int32_t>(configuration.fKPSlots.size());
    fSlotCounts.assign(configuration.fKPSlots.size(), 0);
    fGroupCounts.assign(configuration.fVoiceStealingGroupNames.size(), 0);
    for (const std::shared_ptr<cAEKPSlot>& slot : configuration.fKPSlots)
        fStrokeCounts.emplace_back(slot->fStrokeTypeIds.size(), 0);
    fVoices.reserve(kAEVoiceCount + kAEReleaseVoiceCount);
    for (int32_t i = 0; i < kAEVoiceCount + kAEReleaseVoiceCount; ++i)
        fVoices.push_back(std::make_unique<cAEVoice>(engine));
}

cAEVoicePool::~cAEVoicePool()
{
    // A vector does not promise the order in which it destroys its elements, so the voices are
    // popped one by one.
    while (!fVoices.empty())
        fVoices.pop_back();
}

// Works in two passes, because a score needs the complete counts of its group, slot and stroke. A
// voice at -20 dB with 2 voices in its group, 3 in its slot and 2 of its stroke scores -20 - 6 - 9
// - 12 = -47, so crowded sounds give way before equally loud lone ones.
int32_t ChooseVoiceToSteal(cAEVoicePool& pool, bool killed, int32_t slot, int32_t stroke, float& lowest,
                           float& highest) noexcept
{
    std::fill(pool.fSlotCounts.begin(), pool.fSlotCounts.end(), 0);
    std::fill(pool.fGroupCounts.begin(), pool.fGroupCounts.end(), 0);
    for (std::vector<int32_t>& strokes : pool.fStrokeCounts)
        std::fill(strokes.begin(), strokes.end(), 0);
    // An index outside the configuration yields null here and in the two lookups below; such a
    // voice is not counted and its score loses nothing for that term.
    const auto slotCount = [&pool](int32_t s) -> int32_t* {
        return s >= 0 && s < static_cast<int32_t>(pool.fSlotCounts.size()) ? &pool.fSlotCounts[static_cast<size_t>(s)]
                                                                            : nullptr;
    };
    const auto strokeCount = [&pool](int32_t s, int32_t k) -> int32_t* {
        if (s < 0 || s >= static_cast<int32_t>(pool.fStrokeCounts.size()))
            return nullptr;
        std::vector<int32_t>& strokes = pool.fStrokeCounts[static_cast<size_t>(s)];
        return k >= 0 && k < static_cast<int32_t>(strokes.size()) ? &strokes[static_cast<size_t>(k)] : nullptr;
    };
    const auto groupCount = [&pool](int32_t g) -> int32_t* {
        return g >= 0 && g < static_cast<int32_t>(pool.fGroupCounts.size()) ? &pool.fGroupCounts[static_cast<size_t>(g)]
                                                                             : nullptr;
    };
    const auto value = [](const int32_t* count) { return count != nullptr ? *count : 0; };
    // The new note counts as one more voice of its slot and stroke.
    if (int32_t* c = slotCount(slot))
        ++*c;
    if (int32_t* c = strokeCount(slot, stroke))
        ++*c;

    // These start values lie outside the range of real scores. When no voice qualifies they are
    // handed back as they are, with lowest above highest, along with the answer -1.
    lowest = 99999997952.0f;
    highest = -99999997952.0f;
    const int32_t voices = std::min(pool.fVoiceCount, static_cast<int32_t>(pool.fVoices.size()));
    if (voices < 1)
        return -1;
    cRZAudioEngine& engine = *pool.fEngine;
    for (int32_t i = 0; i < voices; ++i)
    {
        cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
        // IsVoiceActive also clears fActive of a voice that has finished, which is why the second
        // pass can test the plain flag and still sees the same voices.
        if (!engine.IsVoiceActive(voice) || voice.fKillFade != killed)
            continue;
        if (int32_t* c = groupCount(voice.fStealGroupIndex))
            ++*c;
        if (int32_t* c = slotCount(voice.fKitPieceIndex))
            ++*c;
        if (int32_t* c = strokeCount(voice.fKitPieceIndex, voice.fStrokeIndex))
            ++*c;
    }
    int32_t answer = -1;
    for (int32_t i = 0; i < voices; ++i)
    {
        cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
        if (!voice.fActive || voice.fKillFade != killed)
            continue;
        const float score = engine.GetVoiceLoudnessDb(voice) -
                            static_cast<float>(3 * value(groupCount(voice.fStealGroupIndex))) -
                            static_cast<float>(3 * value(slotCount(voice.fKitPieceIndex))) -
                            static_cast<float>(6 * value(strokeCount(voice.fKitPieceIndex, voice.fStrokeIndex)));
        // The strict comparison lets the voice with the lower index win a tie.
        if (score < lowest)
        {
            lowest = score;
            answer = i;
        }
        highest = std::max(highest, score);
    }
    return answer;
}

cRZAudioEngine::cRZAudioEngine(const std::shared_ptr<scAEGlobals>& configuration, const cCreateArguments& args)
    : fGlobals(configuration), fStore(args.fStore), fServices(args.fGlobals)
{
    fNoteTuningIds.fill(-1);
    // Fills the table on the building thread, so that the audio thread does not pay for the first
    // use.
    cubicInterpolationTable();
    for (int32_t channel = 0; channel < 16; ++channel)
    {
        // These are the usual MIDI defaults, volume 100 and pan in the centre; the other
        // controllers start at 0.
        fControllers[channel][7] = 100;
        fControllers[channel][10] = 64;
    }

    std::vector<std::string> pairNames;
    // Must come before the slots and the pool: both are built from the slot list it fills, and
    // pairNames is still empty until then.
    parseSamplerConfiguration(*fGlobals, args, pairNames);
    // The slots receive this engine while fVoicePool is still null, so their constructors must not
    // reach for the voices.
    for (const std::shared_ptr<cAEKPSlot>& slot : fGlobals->fKPSlots)
        fSlotParams.push_back(std::make_shared<cAEKPSlotParams>(*slot, args, this, pairNames));
    fVoicePool = std::make_unique<cAEVoicePool>(this, *fGlobals);

    const std::string& prefix = args.fPrefix;
    fVoiceCounterId = findOrCreate(prefix + "VoiceCounter", 0.0f);
    // The pool's built-in counts serve as defaults for new keys. The store's own values are read
    // back at the end of the constructor.
    fTotalVoiceCountId = findOrCreate(prefix + "TotalVoiceCount", static_cast<float>(fVoicePool->fVoiceCount));
    fMinActiveVoiceCountId = findOrCreate(prefix + "MinActiveVoiceCount", static_cast<float>(fVoicePool->fMinActive));
    fMaxActiveVoiceCountId = findOrCreate(prefix + "MaxActiveVoiceCount", static_cast<float>(fVoicePool->fMaxActive));
    fTraceFilenamesId = findOrCreate(prefix + "TraceFilenames", 0.0f);
    fLoadingProgressId = findOrCreate(prefix + "LoadingProgress", 0.0f);
    fLoadingDataId = findOrCreate(prefix + "LoadingData", 0.0f);

    fObserverHandle = fStore->createObserverHandle(this, true, -1);
    // Names without the prefix, such as this one and PitchBend, are the same for every engine on
    // the store, while prefixed ones follow the block.
    fIdleTimerTickId = findOrCreate("IdleTimerTick", 0.0f);
    fStore->addListener(fObserverHandle, fIdleTimerTickId, 0, nullptr, false);
    // A constructor that throws never runs its own destructor, so the listener added above has to
    // be removed by hand before the exception leaves.
    try
    {
        fFilterEnvUpdateRateId = findOrCreate(prefix + "FilterEnvUpdateRate", 2.0f);
        fPitchBendId = findOrCreate("PitchBend", 0.5f);
        fPitchBendRangeUpId = findOrCreate(prefix + "PitchBendRangeUp", 2.0f);
        fPitchBendRangeDownId = findOrCreate(prefix + "PitchBendRangeDown", -2.0f);
        for (int32_t note = 0; note < 128; ++note)
            fNoteTuningIds[static_cast<size_t>(note)] = findOrCreate(prefix + "NoteTuning_" + std::to_string(note), 0.0f);
        fVibratoRateId = findOrCreate(prefix + "Vibrato_Rate", 0.0f);
        fVibratoDepthId = findOrCreate(prefix + "Vibrato_Depth", 0.0f);
        fVibratoXModId = findOrCreate(prefix + "Vibrato_XMod", 0.5f);
        fXModId = findOrCreate("XMod", 0.0f);
        fFXResetCounterId = findOrCreate("FX_ResetCounter", 0.0f);
        // Made by the audio engine; an absent one reads as 0.
        fHostTempoId = fStore->find("HostTempo");
        fHostPositionId = fStore->find("HostPosition");
    }
    catch (...)
    {
        fStore->removeListener(fObserverHandle, fIdleTimerTickId, 0, nullptr);
        throw;
    }

    // A key that already existed may hold another count than the pool's default, or one out of
    // range, so the pool takes the store's value through voiceCountOf.
    fVoicePool->fVoiceCount = voiceCountOf(fStore->getFloat(fTotalVoiceCountId));
    fVoicePool->fMinActive = voiceCountOf(fStore->getFloat(fMinActiveVoiceCountId));
    fVoicePool->fMaxActive = voiceCountOf(fStore->getFloat(fMaxActiveVoiceCountId));
    fPitchBendRamp.setLength(8);
    fStatusIds = cAEStackStatusIds{.fResetCounterId = fFXResetCounterId,
                                   .fLoadingProgressId = fLoadingProgressId,
                                   .fLoadingDataId = fLoadingDataId};
}

cRZAudioEngine::~cRZAudioEngine()
{
    // No idle tick may run while the slots go: the listener first, then a tick of another thread ends.
    fStore->removeListener(fObserverHandle, fIdleTimerTickId, 0, nullptr);
    std::lock_guard<std::mutex> lock(fTickMutex);
    while (!fSlotParams.empty())
        fSlotParams.pop_back();
    fVoicePool.reset();
    // A handle goes before its store.
    fObserverHandle.reset();
}

int32_t cRZAudioEngine::findOrCreate(const std::string& name, float defaultValue)
{
    return findOrCreateFloat(fStore, name.c_str(), defaultValue);
}

// Active means soloed here: the flag is true as soon as one slot has its solo on, and false with
// no slots. The result is kept so that a note need not scan the slots.
bool cRZAudioEngine::UpdateAnySlotActive()
{
    bool any = false;
    for (const std::shared_ptr<cAEKPSlotParams>& slot : fSlotParams)
        any = any || slot->fSolo;
    fAnySlotActive = any;
    return any;
}

void cRZAudioEngine::OnStacksChanged()
{
    publishStacksChanged(*fStore, fStatusIds);
}

// The id goes unchecked because the constructor registers this observer for the idle tick key
// alone. Listening to a further key would run the tick for that key too.
void cRZAudioEngine::objectChanged(int, int)
{
    runKitPieceIdleTick(fTickMutex, fSlotParams, *fStore, fStatusIds, fServices.get());
}

// A voice lives while one of its players is still before the end of its sample, or while a tone
// state is at least 0.000001 in size, so a filter may ring on after the samples end. The query has
// a side effect: it retires a voice that meets neither condition.
bool cRZAudioEngine::IsVoiceActive(cAEVoice& voice) noexcept
{
    if (!voice.fActive)
        return false;
    const auto playing = [](cAELayerPlayer& player) {
        return player.fSupplier != nullptr && positionOf(player) < player.fSupplier->GetLength();
    };
    if (playing(voice.fMonoLayer.fPlayer) || std::fabs(voice.fMonoLayer.fToneHigh) >= 0.000001f)
        return true;
    for (cAEStereoLayer& layer : voice.fStereoLayers)
    {
        if (playing(layer.fPlayerA) || playing(layer.fPlayerB))
            return true;
        for (float tone : layer.fToneHigh)
            if (std::fabs(tone) >= 0.000001f)
                return true;
    }
    voice.fActive = false;
    return false;
}

// Takes the loudest of the nine players rather than their sum, then applies the gains the whole
// voice shares.
float cRZAudioEngine::GetVoiceLoudnessDb(cAEVoice& voice) noexcept
{
    float loudest = 0.0f;
    for (int32_t p = 0; p < 9; ++p)
    {
        cAELayerPlayer& player = voice.Player(p);
        iAESampleDataSupplier* supplier = player.fSupplier;
        if (supplier == nullptr)
            continue;
        // Looks no earlier than the sample's peak, so a voice still in its attack counts with the
        // level it is about to reach. With the peak at 400, position 100 is measured at 400 and
        // position 900 at 900.
        const int32_t at = std::max(static_cast<int32_t>(std::floor(positionOf(player))), supplier->GetPeakPosition());
        float peak = supplier->GetPeakAt(at) * voice.fVoiceGain * channelGain(voice.fLayerGains, p);
        // Player 0 has no channel mix entry, so the index is shifted by one: player 3 uses entry
        // 2.
        if (p > 0 && voice.fSlotParams != nullptr)
            peak *= voice.fSlotParams->fChannelMix[p - 1].fLevel;
        loudest = std::max(loudest, peak);
    }
    const float slotLevel = voice.fSlotParams != nullptr ? voice.fSlotParams->fLevel.load() : 1.0f;
    const float x = loudest * slotLevel * voice.fFadeLevel * (voice.fAmpEnvOn ? voice.fAmpEnvHeld : 1.0f);
    // The floor of 0.0000001 is -140 dB; anything below answers -1000, which avoids the logarithm
    // of 0. A level of 0.5 gives about -6 dB.
    return x < 0.0000001f ? -1000.0f : 20.0f * std::log10(x);
}

// The first player with a supplier and a positive rate answers for the whole voice: frame 22050 at
// 44100 Hz is 0.5 seconds.
float cRZAudioEngine::GetVoicePositionSeconds(cAEVoice& voice) noexcept
{
    for (int32_t p = 0; p < 9; ++p)
    {
        cAELayerPlayer& player = voice.Player(p);
        if (player.fSupplier == nullptr)
            continue;
        const float rate = player.fSupplier->GetSampleRate();
        if (rate <= 0.0f)
            continue;
        const float seconds = static_cast<float>(positionOf(player) / rate);
        // Since -1 stands for no position, a player that lies at exactly -1 second is passed over
        // in favour of the next.
        if (seconds != -1.0f)
            return seconds;
    }
    return -1.0f;
}

bool voiceInEntryGroup(const cAEVoice& voice, const cAEKeymapRecord& entry, int32_t group) noexcept
{
    if (voice.fChokeGroup != group)
        return false;
    // The group numbers already match at this point. For group 0 the slot and stroke must match as
    // well, so an entry of slot 3, stroke 1 leaves an ungrouped voice of slot 3, stroke 2 alone.
    return group != 0 || (voice.fKitPieceIndex == entry.fSlotIndex && voice.fStrokeIndex == entry.fStrokeTypeIndex);
}

cAEVoice* cRZAudioEngine::FindLoudestVoiceInGroup(cAEVoicePool& pool, int32_t group, uint8_t& velocity,
                                                  const cAEKeymapRecord* entry) noexcept
{
    cAEVoice* loudest = nullptr;
    float best = -1000.0f;
    const int32_t voices = std::min(pool.fVoiceCount, static_cast<int32_t>(pool.fVoices.size()));
    for (int32_t i = 0; i < voices; ++i)
    {
        cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
        // Without an entry only the group number is compared, so group 0 then takes in every
        // ungrouped voice.
        if (!IsVoiceActive(voice) || voice.fKillFade ||
            !(entry != nullptr ? voiceInEntryGroup(voice, *entry, group) : voice.fChokeGroup == group))
            continue;
        float level = 0.0f;
        // The level is the sum of the first three players at their current frames, unlike the
        // maximum in GetVoiceLoudnessDb. A voice with fewer than three gains keeps level 0, which
        // still beats the start value of -1000, so a silent voice can be the answer.
        if (voice.fLayerGains != nullptr && voice.fLayerGains->size() > 2)
            for (int32_t p = 0; p < 3; ++p)
            {
                cAELayerPlayer& player = voice.Player(p);
                if (player.fSupplier != nullptr)
                    level += player.fSupplier->GetPeakAt(std::max(player.fFrame, 0)) * channelGain(voice.fLayerGains, p);
            }
        if (level > best)
        {
            best = level;
            loudest = &voice;
        }
    }
    // Without a match velocity stays unwritten, so a caller must test the pointer before using it.
    if (loudest == nullptr)
        return nullptr;
    // Below -140 dB the clamp's own answer: velocity 1, without an infinite logarithm turned into an integer.
    if (!(best >= 1e-7f))
        velocity = 1;
    else
    {
        // Maps -80 dB to velocity 1 and -20 dB to 127, which is 2.1 steps per dB: -50 dB becomes
        // 30 * 2.1 + 1 = 64. Levels outside that range are clamped before the cast, so the result
        // fits a MIDI velocity.
        const double v = (20.0 * std::log10(static_cast<double>(best)) + 80.0) * 126.0 / 60.0 + 1.0;
        velocity = static_cast<uint8_t>(std::clamp(v, 1.0, 127.0));
    }
    return loudest;
}

} // namespace Block
