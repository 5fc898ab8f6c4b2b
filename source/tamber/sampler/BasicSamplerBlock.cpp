/*
 * Plays samples from note events, with every slot holding one sample region, one note number and
 * its own parameters. Changes in the store reach objectChanged, which marks a slot stale, and
 * refresh recomputes the cached values at the next use. A batch first takes in MIDI, which starts
 * and releases voices from a shared pool, then renders the voices, then adds fades rendered
 * earlier into a ring of tail batches. The result is one stereo mix, or one stereo output per
 * slot, rendered together once per time stamp. prepare must come before the first batch, since it
 * reserves the event queue and sizes the tail ring.
 */
#include "tamber/sampler/BasicSamplerBlock.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/blocks/MidiEventRoom.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "utilities/CSVReader.h"
#include "utilities/Trace.h"
#include "utilities/SaturatingCast.h"

namespace Block
{

namespace
{

// Listener user ids tell objectChanged whom a change concerns: 1 the block's own values, 2 any
// slot's solo switch, and from 3 on a slot, so slot index 4 listens as 7. New block-wide ids must
// stay below kUserFirstSlot, or they would be taken for slots.
constexpr int kUserBlock = 1;
constexpr int kUserSolo = 2;
constexpr int kUserFirstSlot = 3;
// A voice taken over by a new note fades out over this long while the new note starts.
constexpr float kTakeOverFadeSeconds = 0.005f;
// Voice batches one batch may render ahead for fades that find no free fading voice: as much as a full pool of
// voices costs, so a flood of notes makes no spike; past it a fade is cut and counted.
constexpr int32_t kRenderAheadBudget = cBasicSamplerBlock::kMaxVoices;

void bindParam(Model::cFloatParam& param, const cCreateArguments& args, const char* name, int type, float defaultValue,
               float min, float max, float mid)
{
    cSamplerEnvelopeParams::bindFloat(param, args, name, type, defaultValue, min, max, mid);
}

// The argument fields, read as one CSV row.
void readArguments(const std::string& text, bool& multiOut, bool& triggerFeedback)
{
    cCSVTable table;
    readCSVRow(table, text.data(), static_cast<int32_t>(text.size()), ',', '"', '\n', '\r');
    for (const auto& row : table.rows)
        for (const auto& field : row)
        {
            const char* value = field.data();
            // The match is exact, case included, and an unknown field is ignored. Flags are only
            // ever raised here, so a missing word leaves the caller's default in place.
            if (std::strcmp(value, "multiout") == 0)
                multiOut = true;
            else if (std::strcmp(value, "trigfeedback") == 0)
                triggerFeedback = true;
        }
}

// Reads a count and limits it to 0 … max: with a max of 16, a stored 20 gives 16 and a trace line.
// The stored value itself is not corrected. The raw == raw test fails for NaN alone, so that NaN
// is traced even when its integer form lies within the range.
int32_t clampedCount(Model::cFloatParam& param, int32_t max, const char* name)
{
    const float raw = param.get();
    const int32_t value = truncatedInt32(raw);
    const int32_t count = std::clamp(value, 0, max);
    if (count != value || !(raw == raw))
        trace("cBasicSamplerBlock: %s %d clamped to %d", name, static_cast<int>(value), static_cast<int>(count));
    return count;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Slot

cBasicSamplerSlot::cBasicSamplerSlot(cBasicSamplerBlock& block, const cCreateArguments& blockArgs, int32_t index,
                                     bool triggerFeedback)
    : fBlock(block), fStore(blockArgs.fStore), fHandle(blockArgs.fObserverHandle)
{
    // Slot names count from 1 while the index counts from 0: index 0 under the prefix "Kit" gives
    // "KitSlot1_". A name longer than the buffer is cut at 511 characters.
    char prefix[512];
    std::snprintf(prefix, sizeof(prefix), "%sSlot%d_", blockArgs.fPrefix.c_str(), static_cast<int>(index + 1));
    fPrefix = prefix;
    cCreateArguments args = blockArgs;
    args.fPrefix = fPrefix;
    const int userId = index + kUserFirstSlot;

    fSource.init(fStore, fPrefix);
    const auto findOrCreate = [&](const char* name, float value) {
        return findOrCreateFloat(fStore, (fPrefix + name).c_str(), value);
    };
    // These are plain store floats, not parameters, with positions and fades counted in sample
    // frames. The defaults have a meaning in derive: an end of -1 keeps the sample's own length,
    // and a negative loop position puts the loop start in the middle of the region.
    fOffsetId = findOrCreate("SampleOffset", 0.0f);
    fEndPosId = findOrCreate("SampleEndPos", -1.0f);
    fLoopPosId = findOrCreate("SampleLoopPos", -1.0f);
    fFadeInId = findOrCreate("SampleFadeIn", 0.0f);
    fFadeOutId = findOrCreate("SampleFadeOut", 100.0f);
    fSampleRateId = findOrCreate("SampleRate", 44100.0f);

    // Registers the block, not the slot, as the listener and notes object id and user id as a flat
    // pair. The destructor walks fListened in steps of two to remove the same registrations, so
    // both pushes must stay together and in this order.
    const auto listen = [&](int id, int user) {
        if (fHandle && id >= 0)
        {
            fStore->addListener(fHandle, id, user, &block, false);
            fListened.push_back(id);
            fListened.push_back(user);
        }
    };
    for (const int id : {fSource.getListId(), fLoopPosId, fEndPosId, fOffsetId, fFadeInId, fFadeOutId, fSampleRateId})
        listen(id, userId);
    fEnvelope.bind(args, nullptr, userId);
    // derive builds both envelopes from these values, so a change of one of them has to mark the
    // slot stale like a change of the sample does.
    for (Model::cFloatParam* param :
         {&fEnvelope.fEnable, &fEnvelope.fAttackEnable, &fEnvelope.fDecayEnable, &fEnvelope.fSustainEnable,
          &fEnvelope.fReleaseEnable, &fEnvelope.fAttack, &fEnvelope.fDecay, &fEnvelope.fSustain, &fEnvelope.fRelease,
          &fEnvelope.fAttackLevel, &fEnvelope.fDecayLevel, &fEnvelope.fSustainLevel, &fEnvelope.fReleaseLevel,
          &fEnvelope.fAttackCurve, &fEnvelope.fDecayCurve, &fEnvelope.fSustainCurve, &fEnvelope.fReleaseCurve,
          &fEnvelope.fTransient, &fEnvelope.fTransientReduceTime, &fEnvelope.fTransientBoostTime,
          &fEnvelope.fTransientBoostLevel, &fEnvelope.fTransientReduceLevel, &fEnvelope.fTransientReduceCurve,
          &fEnvelope.fTransientBoostCurve})
        listen(param->getId(), userId);

    bindParam(fLevelLLParam, args, "LevelLL", 24, 1.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fLevelRRParam, args, "LevelRR", 24, 1.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fLevelLRParam, args, "LevelLR", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fLevelRLParam, args, "LevelRL", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    {
        const std::string key = fPrefix + "Pitch";
        // Whether the key exists must be asked before the parameter is bound to it. The answer
        // decides below whether the middle value is written and the key is registered in the sets;
        // a pitch already in the store keeps its value.
        const bool absent = fStore->find(key.c_str()) < 0;
        // Linear over the metadata's -12..12 semitones (the raw middle is no shift).
        fPitch.initSmoothed(fStore, key.c_str(), -1, args.fParamObserverHandle, false, 0, "%.1f semitones", 0.5f,
                            0.01f, 0.2f, -12.0f, 12.0f, 0.0f);
        if (absent)
            fStore->setFloat(fPitch.getId(), 0.5f);
        // The set is named like the prefix without its last character, so "KitSlot1_" registers
        // its parameters in "KitSlot1".
        std::string set = args.fPrefix;
        if (!set.empty())
            set.pop_back();
        Model::registerParam(fStore, args.fAddToPrefixSet && absent, set, key, args.fAddToStateSet && absent,
                             Model::kNoMetaValue);
    }
    bindParam(fNoteNumberParam, args, "NoteNumber", 24, -1.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fMonoPhonicParam, args, "MonoPhonic", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fVelToSampleStart, args, "VelToSampleStart", 11, 0.0f, 0.0f, 1.0f, 0.05f);
    bindParam(fVelToVolDynamic, args, "VelToVolDynamic", 24, 1.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fPlayModeParam, args, "PlayMode", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fGateOnNoteOff, args, "GateOnNoteOff", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fMidiDelay, args, "MidiDelay", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fBlockedBy, args, "BlockedBy", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fSampleHalfAmpPos, args, "SampleHalfAmpPos", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fSampleExtendFactor, args, "SampleExtendFactor", 24, 1.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fSampleFadeLoopMs, args, "SampleFadeLoopMs", 0, 0.5f, 0.0f, 20.0f, 0.5f);
    bindParam(fSpreadAmount, args, "SpreadAmount", 0, 0.0f, 0.0f, 0.01f, 0.5f);
    bindParam(fSpreadModeParam, args, "SpreadMode", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fMuteGroup, args, "MuteGroup", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fMute, args, "Mute", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fSolo, args, "Solo", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    if (triggerFeedback)
    {
        const std::string key = fPrefix + "TriggedFeedback";
        const bool absent = fStore->find(key.c_str()) < 0;
        fTriggedFeedback.init(fStore, key.c_str(), -1, args.fParamObserverHandle,
                              Model::makeFloatMeta(24, "%f", 0.0f, 0.0f, 1.0f, 0.5f), false, true);
        std::string set = args.fPrefix;
        if (!set.empty())
            set.pop_back();
        Model::registerParam(fStore, args.fAddToPrefixSet && absent, set, key, args.fAddToStateSet && absent,
                             Model::kNoMetaValue);
        fHasTriggedFeedback = true;
    }
    // Parameters whose values the slot caches or that shape its pitch. One that derive starts to
    // cache must be added here as well, or its change would go unnoticed until something else
    // marks the slot stale. Mute, MuteGroup, BlockedBy and MidiDelay are missing on purpose-free
    // grounds of need: they are read directly when a note arrives.
    for (Model::cFloatParam* param : {&fLevelLLParam, &fLevelRRParam, &fLevelLRParam, &fLevelRLParam, &fPitch, &fSpreadModeParam,
                                      &fNoteNumberParam, &fPlayModeParam, &fGateOnNoteOff, &fMonoPhonicParam,
                                      &fVelToSampleStart, &fVelToVolDynamic})
        listen(param->getId(), userId);
    // Solo gets a user id of its own because one slot's switch decides whether the other slots may
    // sound.
    listen(fSolo.getId(), kUserSolo);
}

cBasicSamplerSlot::~cBasicSamplerSlot()
{
    if (!fHandle)
        return;
    for (size_t i = 0; i + 1 < fListened.size(); i += 2)
        fStore->removeListener(fHandle, fListened[i], fListened[i + 1], &fBlock);
}

// Marks the slot stale because the rate ratio and the envelopes depend on the output rate. The
// release step spreads a fall from 1 to 0 over 10 ms: at 44100 Hz that is 441 samples, or about
// 0.00227 per sample.
void cBasicSamplerSlot::prepare(float sampleRate) noexcept
{
    fSampleRate = sampleRate;
    fStale = true;
    fReleaseStep = 1.0f / (sampleRate * 0.01f);
}

// Names the objects that redefine which frames are played, so that positions of running voices no
// longer fit. Other changes, the loop position among them, only mark the slot stale and let its
// voices go on.
bool cBasicSamplerSlot::stopsVoices(int id) const noexcept
{
    return id == fSource.getListId() || id == fOffsetId || id == fEndPosId;
}

// Recomputes the values cached from the store; refresh calls it while fStale is set. The region is
// rebuilt only when the sample list, the offset or the end differs from last time, and the fade
// values depend on the region, so they come after it.
void cBasicSamplerSlot::derive() noexcept
{
    const bool listChanged = fSource.read();
    const int32_t offset = truncatedInt32(fStore->getFloat(fOffsetId));
    const int32_t end = truncatedInt32(fStore->getFloat(fEndPosId));
    if (listChanged || offset != fCachedOffset || end != fCachedEnd)
    {
        if (listChanged)
        {
            // The old entry is noted before takeOver replaces the held list; it serves the trace
            // line alone and is not read through.
            const void* was = fSource.getHeld().isEmpty() ? nullptr : fSource.getHeld().fEntries[0];
            fSource.takeOver();
            if (gTraceFlag.load(std::memory_order_relaxed))
            {
                const void* now = fSource.getHeld().isEmpty() ? nullptr : fSource.getHeld().fEntries[0];
                trace("Slot %s (%p) sample changed: %p (was %p)", fStore->getName(fSource.getListId()),
                      static_cast<const void*>(this), now, was);
            }
        }
        fCachedOffset = offset;
        fCachedEnd = end;
        const cSampleSourceList& list = fSource.getHeld();
        fFrames = 0;
        fChannels = 0;
        fLeft = fRight = nullptr;
        if (!list.isEmpty())
        {
            // End is counted from the start of the sample and offset is cut off in front. With
            // 1000 frames, an end of 800 and an offset of 100, the pointers move on by 100 and 700
            // frames remain. With an offset of 900 the count becomes -100, so the region stays
            // empty with null pointers and fFrames at 0.
            int32_t frames = list.fFrames;
            if (end != -1 && end < frames)
                frames = end;
            const float* left = list.fEntries[0];
            // The right channel of a list with two or more channels is entry 2, not entry 1. A
            // mono list uses entry 0 for both sides, so fRight can be used without a test for
            // mono.
            const float* right = list.fChannels >= 2 ? list.fEntries[2] : list.fEntries[0];
            if (offset > 0)
            {
                // An offset past the end leaves nothing (and must not move the pointers past the sample).
                const int32_t skip = std::min(offset, std::max(frames, 0));
                left += skip;
                right += skip;
                frames -= offset;
            }
            if (frames >= 1)
            {
                fFrames = frames;
                fChannels = list.fChannels;
                fLeft = left;
                fRight = right;
            }
        }
        // The fade-out start is counted back from the region's end, so a new region needs it anew
        // even if the fade length stays. Setting the cached lengths to -1 makes a stored length
        // such as 100 count as changed below.
        fCachedFadeIn = -1;
        fCachedFadeOut = -1;
    }
    const int32_t fadeIn = truncatedInt32(fStore->getFloat(fFadeInId));
    if (fadeIn != fCachedFadeIn)
    {
        fCachedFadeIn = fadeIn;
        fFadeInLength = std::max(fadeIn, 0);
        // The reciprocal saves a division per sample: a fade of 100 frames gives 0.01. Without a
        // fade it is 1, which avoids dividing by zero.
        fFadeInReciprocal = fadeIn > 0 ? 1.0f / static_cast<float>(fadeIn) : 1.0f;
    }
    const int32_t fadeOut = truncatedInt32(fStore->getFloat(fFadeOutId));
    if (fadeOut != fCachedFadeOut)
    {
        fCachedFadeOut = fadeOut;
        // A region of 700 frames with a fade of 100 starts fading at frame 600. A fade longer than
        // the region gives a negative start, meaning that the fade would have begun before the
        // first frame.
        fFadeOutStart = fFrames - std::max(fadeOut, 0);
        fFadeOutReciprocal = fadeOut > 0 ? 1.0f / static_cast<float>(fadeOut) : 1.0f;
    }
    fLevelLL = fLevelLLParam.getScaled(false);
    fLevelRR = fLevelRRParam.getScaled(false);
    fLevelLR = fLevelLRParam.getScaled(false);
    fLevelRL = fLevelRLParam.getScaled(false);
    fNoteNumber = truncatedInt32(fNoteNumberParam.get());
    // Switches count as on at exactly 1; any other value, even 0.9, is off.
    fGate = fGateOnNoteOff.get() == 1.0f;
    fMonophonic = fMonoPhonicParam.get() == 1.0f;
    fSpreadMode = truncatedInt32(fSpreadModeParam.get());
    fVelToStart = fVelToSampleStart.getScaled(false);
    fVelToVol = fVelToVolDynamic.get();
    int32_t loopStart = truncatedInt32(fStore->getFloat(fLoopPosId));
    // A negative position stands for the middle of the region. The limit below keeps four frames
    // from the loop start to the end: in 700 frames a wish for 699 becomes 696, and a region
    // shorter than four frames loops from 0.
    if (loopStart < 0)
        loopStart = fFrames / 2;
    fLoopStart = std::max(0, std::min(loopStart, fFrames - 4));
    fPlayMode = std::clamp(truncatedInt32(fPlayModeParam.get()), 0, 3);
    // A rate no sample has (not positive, or no finite number) would freeze a sounding voice on one frame or end
    // it with a jump: the slot keeps the rate it had until a usable one comes.
    const float rateRatio = fStore->getFloat(fSampleRateId) / fSampleRate;
    // A 44100 Hz sample played at 48000 Hz gives 0.91875 frames per output sample. The finite test
    // also catches a division by an output rate of zero.
    if (rateRatio > 0.0f && std::isfinite(rateRatio))
        fRateRatio = rateRatio;
    fEnvelope.build(fSampleRate, fAmpEnv, fTransientEnv);
    fStale = false;
}

// No listener marks the slot stale for these parameters, so they are read at every refresh,
// outside derive.
void cBasicSamplerSlot::readUnlistened() noexcept
{
    fSpreadRaw = fSpreadAmount.get();
    fSpreadScaled = fSpreadAmount.getScaled(false);
    fHalfAmpPos = truncatedInt32(fSampleHalfAmpPos.getScaled(false));
    fExtendFactor = fSampleExtendFactor.getScaled(false);
    fFadeLoopMs = fSampleFadeLoopMs.getScaled(false);
}

// Brings the slot up to date before its values are used. Pitch is opt-in and advances at most once
// between two calls of shiftPitchFlags, so several voices of one slot share one factor and do not
// speed up the smoothing.
void cBasicSamplerSlot::refresh(bool withPitch) noexcept
{
    if (fStale)
        derive();
    readUnlistened();
    if (withPitch && !fPitchThisBatch)
    {
        // After a batch in which the pitch was not used, the smoothing starts afresh, so that a
        // note does not begin with a glide left over from an earlier one.
        if (!fPitchPreviousBatch)
            fPitch.resetSmoothing();
        const float s = fPitch.getSmoothed(fSampleRate / static_cast<float>(kSamplerBatch));
        // Twelve semitones double the speed and -12 halve it; the rate ratio then corrects for the
        // sample's own rate.
        fPitchFactor = std::exp2(s / 12.0f) * fRateRatio;
        fPitchThisBatch = true;
    }
}

// Must run once per rendered batch, before the voices render: it opens the next pitch step and
// remembers whether the last batch used the pitch.
void cBasicSamplerSlot::shiftPitchFlags() noexcept
{
    fPitchPreviousBatch = fPitchThisBatch;
    fPitchThisBatch = false;
}

// Packs a trigger count and the velocity into one float, so that repeated hits of equal velocity
// still change the value. From 5.2, a hit at velocity 64 gives about 6.503. The count runs from 1
// to 1000 and wraps to 1, and the factor 0.999 keeps full velocity from reaching the next whole
// number.
void cBasicSamplerSlot::triggerFeedback(int32_t velocity) noexcept
{
    if (!fHasTriggedFeedback)
        return;
    const int32_t t = truncatedInt32(fTriggedFeedback.get());
    fTriggedFeedback = static_cast<float>(t % 1000 + 1) + static_cast<float>(velocity) / 127.0f * 0.999f;
}

// ---------------------------------------------------------------------------------------------------------------
// Block

cBasicSamplerBlock::cBasicSamplerBlock(const cCreateArguments& args) : abcBlock(args), fStore(args.fStore)
{
    // Must come first: the two flags decide which ports and buffers are made and whether slots get
    // a feedback parameter.
    readArguments(args.fArgument, fMultiOut, fTriggerFeedback);
    fPortManager->registerPort(&fMidiInSlot, "inMidi", 0, 0);

    bindParam(fNumSlots, args, "NumSlots", 24, 1.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fNumVoices, args, "NumVoices", 24, 1.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fVelToVolDynamic, args, "VelToVolDynamic", 24, 1.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fVelToSampleStartMaxOffset, args, "VelToSampleStartMaxOffset", 24, 0.2f, 0.0f, 1.0f, 0.5f);
    bindParam(fVelToSampleStartVelocityLimit, args, "VelToSampleStartVelocityLimit", 24, 1.0f, 1.0f, 127.0f, 0.5f);
    bindParam(fMuteSlotsBlockTime, args, "MuteSlotsBlockTime", 24, 0.02f, 0.0f, 1.0f, 0.5f);
    bindParam(fIgnoreCCAllOff, args, "IgnoreCCAllOff", 24, 0.0f, 0.0f, 1.0f, 0.5f);
    bindParam(fGlobalPitch, args, "GlobalPitch", 0, 0.5f, -12.0f, 12.0f, 0.5f);
    // NumSlots and NumVoices are not listened to, as both counts are read once here and fixed for
    // the block's life. IgnoreCCAllOff needs no listener either, because it is read when a
    // controller arrives.
    if (args.fObserverHandle)
        for (Model::cFloatParam* param : {&fVelToVolDynamic, &fVelToSampleStartMaxOffset,
                                          &fVelToSampleStartVelocityLimit, &fMuteSlotsBlockTime, &fGlobalPitch})
        {
            fStore->addListener(args.fObserverHandle, param->getId(), kUserBlock, this, false);
            fListened.push_back(param->getId());
        }
    computeBlockValues();

    // Both counts are store values any script can write: they are kept to sane sizes.
    const int32_t slots = clampedCount(fNumSlots, kMaxSlots, "NumSlots");
    const int32_t voices = clampedCount(fNumVoices, kMaxVoices, "NumVoices");
    // There are as many fading voices as playing ones, so a pool of four can have all four notes
    // taken over before a fade has to make room.
    fVoices.resize(static_cast<size_t>(voices));
    fFadingVoices.resize(static_cast<size_t>(voices));
    fVoiceStarts.assign(static_cast<size_t>(voices), 0);

    if (fMultiOut)
    {
        fSlotSounded.assign(static_cast<size_t>(slots), 0);
        fSlotBuffers.assign(static_cast<size_t>(slots) * 2 * kSamplerBatch, 0.0f);
        // Sized once, before the loop below hands the addresses of its elements to the port
        // manager. Growing it later would leave the registered ports pointing at freed memory.
        fSlotOutputs.assign(static_cast<size_t>(slots), nullptr);
    }
    else
    {
        fPortManager->registerPort(&fOut, "out", kFirstOutputPort, 2);
    }
    fSlots.reserve(static_cast<size_t>(slots));
    for (int32_t i = 0; i < slots; ++i)
    {
        fSlots.push_back(std::make_unique<cBasicSamplerSlot>(*this, args, i, fTriggerFeedback));
        if (fMultiOut)
        {
            char name[16];
            // Port names count from "o00" in step with the port numbers, so process finds the slot
            // by subtracting kFirstOutputPort.
            std::snprintf(name, sizeof(name), "o%02d", static_cast<int>(i));
            fPortManager->registerPort(&fSlotOutputs[static_cast<size_t>(i)], name, kFirstOutputPort + i, 2);
        }
    }
    // One wake may concern several outputs, so the multi-output form uses a drive to render first
    // and then wake the right consumers. The single output passes its wake straight on.
    if (fMultiOut)
        registerDrive(60001, false);
}

cBasicSamplerBlock::~cBasicSamplerBlock()
{
    unregisterDrive();
    if (fArguments.fObserverHandle)
        for (const int id : fListened)
            fStore->removeListener(fArguments.fObserverHandle, id, kUserBlock, this);
    // The slots' destructors name this block as the listener to remove, so they go while the block
    // and its store are still there.
    fSlots.clear();
}

// Needs fRate for the mute time, so prepare runs it again after setting the rate: 0.02 s at 48000
// Hz comes to about 960 samples. The global pitch becomes a speed factor, with 12 semitones giving
// 2.
void cBasicSamplerBlock::computeBlockValues() noexcept
{
    fValues.fVelToVol = fVelToVolDynamic.get();
    fValues.fMaxStartOffset = fVelToSampleStartMaxOffset.get();
    fValues.fVelocityLimit = fVelToSampleStartVelocityLimit.getScaled(false);
    fMuteBlockSamples = truncatedInt32(static_cast<double>(fMuteSlotsBlockTime.get()) * fRate);
    fValues.fGlobalPitch = std::exp2(fGlobalPitch.getScaled(false) / 12.0f);
    fValues.fTriggerFeedback = fTriggerFeedback;
}

void cBasicSamplerBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    // This is where the queue gets its memory. queueEvent compares against the capacity and does
    // not push beyond it, so intake allocates nothing for the queue.
    fQueue.reserve(kQueueCapacity);
    const double previousRate = fRate;
    fRate = sampleRate;
    // A fade lasts kTakeOverFadeSeconds at most (a faster release only shortens it): this many batches hold its rest.
    const double fadeSamples = std::ceil(static_cast<double>(sampleRate) * kTakeOverFadeSeconds);
    // Truncation drops a partial batch, and the added 2 covers it with one to spare. At 48000 Hz a
    // fade is 240 samples; with batches of 64, for example, 3.75 becomes 3 + 2 = 5. The cap keeps
    // the cast in range, and an unusable rate still leaves two batches.
    fTailBatches = fadeSamples > 0.0 ? static_cast<int32_t>(std::min(fadeSamples / kSamplerBatch, 1.0e6)) + 2 : 2;
    // Every output has a ring of its own in fTails, one after the other. A ring holds fTailBatches
    // batches, each with kSamplerBatch left samples followed by as many right ones; fTailAt is the
    // read position shared by all rings.
    const size_t outputs = fMultiOut ? fSlots.size() : 1;
    // The voices play on through a prepare, so at the rate they play and in the same layout the fades rendered
    // ahead for them play on too: emptied, each would end in a step (a click).
    const size_t tailSize = outputs * static_cast<size_t>(fTailBatches) * 2 * kSamplerBatch;
    if (sampleRate != previousRate || fTails.size() != tailSize || fTailLeft.size() != outputs)
    {
        fTails.assign(tailSize, 0.0f);
        fTailLeft.assign(outputs, 0);
        fTailAt = 0;
    }
    fRenderedAhead = 0;
    for (auto& slot : fSlots)
        slot->prepare(sampleRate);
    computeBlockValues();
}

void cBasicSamplerBlock::objectChanged(int id, int userId)
{
    if (userId == kUserBlock)
    {
        computeBlockValues();
        return;
    }
    if (userId == kUserSolo)
    {
        // Counted afresh over all slots, since switching one solo off must not clear the flag
        // while another slot is still soloed.
        fAnySoloed = false;
        for (auto& slot : fSlots)
            if (slot->fSolo.get() == 1.0f)
                fAnySoloed = true;
        return;
    }
    const int32_t index = userId - kUserFirstSlot;
    // Ignores ids without a built slot, including that of a slot whose constructor is still
    // running and which is not in the list yet.
    if (userId < kUserFirstSlot || index >= static_cast<int32_t>(fSlots.size()))
        return;
    cBasicSamplerSlot& slot = *fSlots[static_cast<size_t>(index)];
    if (!slot.stopsVoices(id))
    {
        slot.fStale = true;
        return;
    }
    // The order matters: the voices fade out while the old region is still held, and
    // fadeOutSlotVoices puts the stale flag back as it found it. It is therefore set afterwards,
    // and refresh then takes the new region at once instead of at the next note.
    fadeOutSlotVoices(slot);
    slot.fStale = true;
    slot.refresh(false);
}

void cBasicSamplerBlock::fadeOutSlotVoices(cBasicSamplerSlot& slot) noexcept
{
    // The slot's sample may go away once it takes the new one over, and the voices' positions mean nothing in
    // the new region: each voice ends now, but over a stolen voice's short fade rendered ahead into the tail,
    // while the slot still holds the sample and the region it played (a cut would click). The slot is kept from
    // deriving its new values meanwhile; a change still pending for it is taken after the fades.
    const bool stale = slot.fStale;
    slot.fStale = false;
    // The gain lost per sample: 240 samples at 48000 Hz give about 0.0042.
    const float step = 1.0f / (static_cast<float>(fRate) * kTakeOverFadeSeconds);
    for (std::vector<cSamplerVoice>* voices : {&fVoices, &fFadingVoices})
        for (cSamplerVoice& voice : *voices)
        {
            if (voice.fSlot != &slot)
                continue;
            if (voice.isSounding())
            {
                // The full length of a tail is reserved before rendering, though a fade may end
                // sooner, so the budget cannot be overrun. With a budget of 64 and tails of 5
                // batches, a fade is rendered as long as at most 59 are spent. The tail is empty
                // before the first prepare.
                if (fRenderedAhead + fTailBatches <= kRenderAheadBudget && !fTailLeft.empty())
                {
                    voice.fadeOut(step);
                    renderAhead(voice);
                }
                else
                    ++fCutFades;
            }
            voice.stop();
        }
    slot.fStale = stale;
}

// Frees a voice for a new note without a click. The caller may start the voice right afterwards; a
// voice that is not sounding is left as it is.
void cBasicSamplerBlock::takeOver(cSamplerVoice& voice) noexcept
{
    if (!voice.isSounding())
        return;
    // The sounding note moves to a fading voice and fades out there: a free one, else the one whose fade is
    // nearest its end, whose rest is rendered ahead first (or, past this batch's share, cut there and counted).
    cSamplerVoice* fading = nullptr;
    for (cSamplerVoice& candidate : fFadingVoices)
    {
        if (!candidate.isSounding())
        {
            fading = &candidate;
            break;
        }
        if (fading == nullptr || candidate.fReleaseGain < fading->fReleaseGain)
            fading = &candidate;
    }
    // Happens only with an empty fading pool, which means that there are no voices at all.
    if (fading == nullptr)
        return;
    if (fading->isSounding())
    {
        if (fRenderedAhead + fTailBatches <= kRenderAheadBudget && !fTailLeft.empty())
            renderAhead(*fading);
        else
            ++fCutFades;
    }
    *fading = voice;
    // The fade is set on the copy, which carries on from the note's current state. The original is
    // then stopped, or the note would sound twice.
    fading->fadeOut(1.0f / (static_cast<float>(fRate) * kTakeOverFadeSeconds));
    voice.stop();
}

// Renders the rest of a fade into the output's ring, starting at the batch to be read next, and
// frees the voice. Rendering adds to what the ring holds, so several fades can overlap there.
void cBasicSamplerBlock::renderAhead(cSamplerVoice& fading) noexcept
{
    const size_t output = fMultiOut ? static_cast<size_t>(fading.fSlotIndex) : 0;
    if (fading.fSlotIndex < 0 || output >= fTailLeft.size())
    {
        fading.stop();
        return;
    }
    const size_t batches = static_cast<size_t>(fTailBatches);
    float* ring = fTails.data() + output * batches * 2 * kSamplerBatch;
    int32_t rendered = 0;
    while (rendered < fTailBatches && fading.isSounding())
    {
        // The position wraps around the ring: with 5 batches and fTailAt at 3, the fade fills 3,
        // 4, 0, 1 and 2.
        const size_t batch = (static_cast<size_t>(fTailAt) + static_cast<size_t>(rendered)) % batches;
        float* at = ring + batch * 2 * kSamplerBatch;
        fading.render(fValues, at, at + kSamplerBatch);
        ++rendered;
        ++fRenderedAhead;
    }
    // Fades overlap from the same starting batch, so the longer one decides: 3 batches left and a
    // new fade of 2 remain 3, not 5.
    fTailLeft[output] = std::max(fTailLeft[output], rendered);
    fading.stop();
}

// Adds the current tail batch to an output and tells whether there was one. It leaves fTailAt
// alone, because with several outputs all of them must read the same position before the caller
// moves it on.
bool cBasicSamplerBlock::addTail(size_t output, float* left, float* right) noexcept
{
    if (output >= fTailLeft.size() || fTailLeft[output] <= 0)
        return false;
    const size_t batches = static_cast<size_t>(fTailBatches);
    float* at = fTails.data() + (output * batches + static_cast<size_t>(fTailAt)) * 2 * kSamplerBatch;
    for (int32_t i = 0; i < kSamplerBatch; ++i)
    {
        left[i] += at[i];
        right[i] += at[kSamplerBatch + i];
    }
    // The batch is emptied once heard. Later fades are added into the same place when the ring
    // comes round, and would otherwise bring the old sound back.
    std::fill_n(at, 2 * kSamplerBatch, 0.0f);
    --fTailLeft[output];
    return true;
}

// Turns the slot's delay from seconds into samples: 0.01 s at 48000 Hz comes to about 480. Zero,
// negative and NaN values mean no delay, and the upper limit keeps the cast within 32 bits.
int32_t cBasicSamplerBlock::slotDelay(cBasicSamplerSlot& slot) noexcept
{
    const double samples = static_cast<double>(slot.fMidiDelay.get()) * fRate;
    if (!(samples > 0.0))
        return 0;
    return samples >= 1.0e9 ? 1000000000 : static_cast<int32_t>(samples);
}

void cBasicSamplerBlock::queueEvent(const PlugWrap::cMidiEvent& event, int32_t delay, size_t slot) noexcept
{
    // Each slot waits out its own delay, so a waiting copy is for that slot alone: the slot's index rides in
    // the copy's spare byte (the queue is the block's own; nothing it holds goes further).
    static_assert(kMaxSlots <= 256, "a slot index fits the event's spare byte");
    PlugWrap::cMidiEvent copy = event;
    copy.fReserved = static_cast<uint8_t>(slot);
    // The queue's room is fixed at prepare: the audio thread never grows it. In a full queue a note-off
    // pushes out the latest waiting event that ends nothing (a lost note-off would leave its voice sounding);
    // when every waiting event is an ending too, it ends its note now rather than never.
    if (fQueue.size() >= fQueue.capacity())
    {
        // Counts each meeting with a full queue, whether the new event is lost, a waiting one
        // makes room for it, or a note-off is handled early.
        ++fDroppedEvents;
        if (!Block::endsNotes(event))
            return;
        const auto latest = std::find_if(fQueue.rbegin(), fQueue.rend(),
                                         [](const PlugWrap::cMidiEvent& e) { return !Block::endsNotes(e); });
        if (latest == fQueue.rend())
        {
            handleEvent(copy, true);
            return;
        }
        // A reverse iterator's base lies one element further on, so stepping once first yields the
        // forward iterator of the very event found.
        fQueue.erase(std::next(latest).base());
    }
    const int64_t offset = static_cast<int64_t>(event.fSampleOffset) + delay;
    copy.fSampleOffset = static_cast<int32_t>(std::min<int64_t>(offset, INT32_MAX));
    fQueue.push_back(copy);
}

// Starts a voice in every slot set to this note, so slots can be layered. A delayed event has
// already waited for one slot and is offered to that slot alone.
void cBasicSamplerBlock::noteOn(const PlugWrap::cMidiEvent& event, bool delayed) noexcept
{
    const int32_t note = event.fData1;
    for (size_t k = 0; k < fSlots.size(); ++k)
    {
        if (delayed && k != event.fReserved)
            continue;
        cBasicSamplerSlot& slot = *fSlots[k];
        slot.refresh(false);
        if (slot.fNoteNumber != note)
            continue;
        const int32_t delay = delayed ? 0 : slotDelay(slot);
        // Notes that fall outside this batch wait. With batches of 64, an offset of 10 and a delay
        // of 100 give 110, which is past 63. An event coming back from the queue has no further
        // delay and an offset inside the batch, so it is not queued again.
        if (static_cast<int64_t>(event.fSampleOffset) + delay > kSamplerBatch - 1)
        {
            queueEvent(event, delay, k);
            continue;
        }
        // A slot's own mute wins over its solo; without solo it is silent as soon as any slot is
        // soloed.
        const bool muted = slot.fMute.get() == 1.0f || (slot.fSolo.get() != 1.0f && fAnySoloed);
        const int32_t blockedBy = truncatedInt32(slot.fBlockedBy.get());
        // The value is a note number, with 0 for none. The new note is dropped while a playing
        // voice of any slot holds that note; notes moved to the fading pool no longer block.
        if (blockedBy != 0)
        {
            bool blocked = false;
            for (const cSamplerVoice& voice : fVoices)
                if (voice.isSounding() && voice.fNote == blockedBy)
                    blocked = true;
            if (blocked)
                continue;
        }
        if (muted)
            continue;
        // The slot's earlier notes are released rather than cut, so they may still sound beside
        // the new one.
        if (slot.fMonophonic)
            for (cSamplerVoice& voice : fVoices)
                if (voice.fSlot == &slot && voice.isSounding())
                    voice.requestRelease();
        const int32_t group = truncatedInt32(slot.fMuteGroup.get());
        if (group != 0)
            for (cSamplerVoice& voice : fVoices)
            {
                if (voice.fSlot == nullptr || voice.fSlot == &slot || !voice.isSounding())
                    continue;
                auto& other = static_cast<cBasicSamplerSlot&>(*voice.fSlot);
                // Age is counted in batches. Notes younger than the block time are spared, so hits
                // of one group struck almost together can all sound: with 960 samples and batches
                // of 64, a voice is released from its 16th batch on, as 15 batches make exactly
                // 960.
                if (static_cast<int64_t>(voice.fAge) * kSamplerBatch > fMuteBlockSamples &&
                    truncatedInt32(other.fMuteGroup.get()) == group)
                    voice.requestRelease();
            }
        if (fVoices.empty())
            continue;
        // A free voice, else the one whose note is least missed: a note already released before a held one,
        // and among those the one struck longest ago (a fast roll then ends its oldest notes, never its newest).
        size_t chosen = fVoices.size();
        for (size_t v = 0; v < fVoices.size(); ++v)
        {
            const cSamplerVoice& voice = fVoices[v];
            if (voice.fSlot == nullptr || !voice.isSounding())
            {
                chosen = v;
                break;
            }
            // Comparing the flags puts a released voice before a held one, as true is greater than
            // false. For equal flags the lower start number is the older note.
            if (chosen == fVoices.size() || voice.fReleaseRequested > fVoices[chosen].fReleaseRequested ||
                (voice.fReleaseRequested == fVoices[chosen].fReleaseRequested &&
                 fVoiceStarts[v] < fVoiceStarts[chosen]))
                chosen = v;
        }
        cSamplerVoice& voice = fVoices[chosen];
        // The old note must be moved out before start reuses its voice.
        takeOver(voice);
        voice.start(slot, static_cast<int32_t>(k), event.fSampleOffset + delay, event.fData2, note, fValues);
        fVoiceStarts[chosen] = ++fStartCount;
    }
}

void cBasicSamplerBlock::noteOff(const PlugWrap::cMidiEvent& event, bool delayed) noexcept
{
    const int32_t note = event.fData1;
    // A slot's note-off takes the road its note-on took (now, or through the queue by the same rule), so it
    // reaches that slot's voice after the voice started. Slots whose note-off waits are left alone now.
    std::bitset<kMaxSlots> waiting;
    if (delayed)
    {
        // Marks every slot as waiting except the one this copy was queued for, so the loop below
        // can end a voice in that slot only.
        waiting.set();
        waiting.reset(event.fReserved);
    }
    else
        for (size_t k = 0; k < fSlots.size(); ++k)
        {
            cBasicSamplerSlot& slot = *fSlots[k];
            slot.refresh(false);
            if (slot.fNoteNumber != note)
                continue;
            const int32_t delay = slotDelay(slot);
            if (static_cast<int64_t>(event.fSampleOffset) + delay > kSamplerBatch - 1)
            {
                queueEvent(event, delay, k);
                waiting.set(k);
            }
        }
    // In every gated slot, the first voice of the note still held: one already released was ended by an earlier
    // note-off. Layered slots each end their own voice; an ungated slot's voice plays on.
    std::bitset<kMaxSlots> ended;
    for (cSamplerVoice& voice : fVoices)
    {
        if (!voice.isSounding() || voice.fNote != note || voice.fReleaseRequested)
            continue;
        const int32_t k = voice.fSlotIndex;
        // One note-off ends at most one voice per slot, so a note struck twice in a gated slot
        // needs two note-offs. The index is checked before the slot is touched.
        if (k < 0 || k >= static_cast<int32_t>(fSlots.size()) || waiting[static_cast<size_t>(k)] ||
            ended[static_cast<size_t>(k)] || !static_cast<cBasicSamplerSlot*>(voice.fSlot)->fGate)
            continue;
        voice.requestRelease();
        ended.set(static_cast<size_t>(k));
    }
}

// Sorts events by the upper half of the status byte, so the channel plays no part. A note-on with
// velocity 0 counts as a note-off, as MIDI defines it. Controller 120 silences at once, 123
// releases the notes; other events are ignored.
void cBasicSamplerBlock::handleEvent(const PlugWrap::cMidiEvent& event, bool delayed) noexcept
{
    const uint8_t kind = event.fStatus & 0xF0;
    if (kind == 0x90 && event.fData2 > 0)
        noteOn(event, delayed);
    else if (kind == 0x80 || kind == 0x90)
        noteOff(event, delayed);
    else if (kind == 0xB0 && (event.fData1 == 120 || event.fData1 == 123))
    {
        if (fIgnoreCCAllOff.get() == 1.0f)
            return;
        for (cSamplerVoice& voice : fVoices)
        {
            if (event.fData1 == 120)
                voice.stop();
            else
                voice.requestRelease();
        }
        if (event.fData1 == 120)
        {
            for (cSamplerVoice& voice : fFadingVoices)
                voice.stop();
            // Fades rendered ahead no longer belong to a voice, so stopping the voices would leave
            // them sounding.
            std::fill(fTails.begin(), fTails.end(), 0.0f);
            std::fill(fTailLeft.begin(), fTailLeft.end(), 0);
        }
        // Notes still waiting out their slot's delay were struck before the controller: they go with the rest
        // (their waiting note-offs, the only other events the queue holds, have nothing left to end).
        fQueue.clear();
    }
}

// Gathers the batch's events. The caller must have set fLastRenderStamp, which is passed on to the
// MIDI source. The source is asked only after it has marked the connection active, and the mark is
// cleared again afterwards.
void cBasicSamplerBlock::midiIntake() noexcept
{
    cMidiBatch batch;
    if (fMidiIn.fActive)
    {
        batch.fTimeStamp = fLastRenderStamp;
        if (fMidiIn.fFrom)
            fMidiIn.fFrom->processMidi(fMidiIn.fFromPort, batch);
        fMidiIn.fActive = false;
    }
    // Age the queue: what falls due is handled now, the rest waits (kept in order, in place).
    size_t kept = 0;
    // Waiting events come before new ones, so an event queued during this batch is not aged in the
    // same batch. Handling a due event leaves the queue unchanged: it is not queued again, and
    // controllers, which clear the queue, do not wait in it.
    for (size_t i = 0; i < fQueue.size(); ++i)
    {
        PlugWrap::cMidiEvent event = fQueue[i];
        // Offsets count from the batch in which the event was queued. With batches of 64, an
        // offset of 110 is due in the next batch and becomes 46 there; 300 shrinks to 236, 172 and
        // 108 and is played in the fourth batch after at 44.
        const bool due = event.fSampleOffset < 2 * kSamplerBatch;
        event.fSampleOffset -= kSamplerBatch;
        if (due)
            handleEvent(event, true);
        else
            fQueue[kept++] = event;
    }
    fQueue.resize(kept);
    for (const PlugWrap::cMidiEvent& event : batch.events())
        handleEvent(event, false);
}

void cBasicSamplerBlock::shiftPitchFlags() noexcept
{
    for (auto& slot : fSlots)
        slot->shiftPitchFlags();
}

// With a single output, each call renders a new batch. With several, renderAll does the work at
// the first call for a time stamp, and the others copy their slot's part.
void cBasicSamplerBlock::process(int32_t port, cAudioBatchBuffer& batch) noexcept
{
    if (!fMultiOut)
    {
        fLastRenderStamp = batch.fTimeStamp;
        midiIntake();
        shiftPitchFlags();
        std::span<float, kBatchSize> left = batch.channel(0);
        // In a mono batch both sides point at the same channel, so left and right are summed
        // there.
        std::span<float, kBatchSize> right = batch.channel(batch.fNumChannels > 1 ? 1 : 0);
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        batch.fGain = 0.0f;
        for (std::vector<cSamplerVoice>* voices : {&fFadingVoices, &fVoices})
            for (cSamplerVoice& voice : *voices)
                if (voice.isSounding())
                {
                    voice.render(fValues, left.data(), right.data());
                    batch.fGain = 1.0f;
                }
        if (addTail(0, left.data(), right.data()))
            batch.fGain = 1.0f;
        if (fTailBatches > 0)
            fTailAt = (fTailAt + 1) % fTailBatches;
        // The queue ages only when batches are rendered, so a batch is marked as sounding while
        // notes wait, even if its samples are zero.
        if (!fQueue.empty())
            batch.fGain = 1.0f;
        // The fades of the changes flushed before the next batch count against that batch's share.
        fRenderedAhead = 0;
        return;
    }
    const int32_t index = port - kFirstOutputPort;
    renderAll(batch.fTimeStamp);
    batch.fGain = 0.0f;
    if (index < 0 || index >= static_cast<int32_t>(fSlots.size()))
        return;
    const size_t k = static_cast<size_t>(index);
    if (!fQueue.empty() || fSlotSounded[k] != 0)
        batch.fGain = 1.0f;
    const float* source = fSlotBuffers.data() + k * 2 * kSamplerBatch;
    // Copies at most two channels; a mono batch receives the left one alone.
    for (int32_t c = 0; c < 2 && c < batch.fNumChannels; ++c)
    {
        std::span<float, kBatchSize> out = batch.channel(c);
        if (fSlotSounded[k] != 0)
            std::copy(source + c * kSamplerBatch, source + (c + 1) * kSamplerBatch, out.begin());
        else
            std::fill(out.begin(), out.end(), 0.0f);
    }
}

// Renders all slots once per time stamp, whether the drive or a pulled output asks first. Later
// calls with the same stamp return at once and leave the buffers for copying.
void cBasicSamplerBlock::renderAll(int32_t timeStamp) noexcept
{
    if (timeStamp == fLastRenderStamp)
        return;
    fLastRenderStamp = timeStamp;
    midiIntake();
    shiftPitchFlags();
    std::fill(fSlotSounded.begin(), fSlotSounded.end(), 0);
    const auto slotted = [&](const cSamplerVoice& voice) {
        return voice.isSounding() && voice.fSlotIndex >= 0 && voice.fSlotIndex < static_cast<int32_t>(fSlots.size());
    };
    // The flags are taken before rendering, since a voice may end within the batch and its last
    // samples must still be delivered. They come after the intake, so notes started in this batch
    // count too.
    for (std::vector<cSamplerVoice>* voices : {&fFadingVoices, &fVoices})
        for (const cSamplerVoice& voice : *voices)
            if (slotted(voice))
                fSlotSounded[static_cast<size_t>(voice.fSlotIndex)] = 1;
    for (size_t k = 0; k < fSlotSounded.size() && k < fTailLeft.size(); ++k)
        if (fTailLeft[k] > 0)
            fSlotSounded[k] = 1;
    // Buffers of silent slots are not cleared, so they may hold old samples; process checks the
    // flag and writes zeros for those slots.
    for (size_t k = 0; k < fSlotSounded.size(); ++k)
        if (fSlotSounded[k] != 0)
            std::fill_n(fSlotBuffers.data() + k * 2 * kSamplerBatch, 2 * kSamplerBatch, 0.0f);
    for (std::vector<cSamplerVoice>* voices : {&fFadingVoices, &fVoices})
        for (cSamplerVoice& voice : *voices)
            if (slotted(voice))
            {
                float* buffers = fSlotBuffers.data() + static_cast<size_t>(voice.fSlotIndex) * 2 * kSamplerBatch;
                voice.render(fValues, buffers, buffers + kSamplerBatch);
            }
    for (size_t k = 0; k < fSlotSounded.size(); ++k)
    {
        float* buffers = fSlotBuffers.data() + k * 2 * kSamplerBatch;
        addTail(k, buffers, buffers + kSamplerBatch);
    }
    // Moves on once all outputs have read their tail, even when there was none, because the rings
    // share the position.
    if (fTailBatches > 0)
        fTailAt = (fTailAt + 1) % fTailBatches;
    fRenderedAhead = 0;
}

// The block registers no MIDI output; its own input is pulled in midiIntake.
void cBasicSamplerBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cBasicSamplerBlock::drive(int32_t timeStamp) noexcept
{
    if (!fMultiOut)
        return;
    renderAll(timeStamp);
    // Wakes only the consumers of slots with sound in this batch. Their pulls at the same time
    // stamp find the batch rendered.
    for (size_t k = 0; k < fSlotOutputs.size(); ++k)
        if (fSlotSounded[k] != 0 && fSlotOutputs[k] != nullptr)
            fSlotOutputs[k]->wakeConsumer(timeStamp);
    setDriveEnabled(false);
}

// Which slots will sound is not known until the MIDI has been read, so with several outputs the
// wake only switches the drive on, which then renders and wakes their consumers.
void cBasicSamplerBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    if (fMultiOut)
        setDriveEnabled(true);
    else if (fOut != nullptr)
        fOut->wakeConsumer(timeStamp);
}

pBlock createBasicSamplerBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createBasicSamplerBlock(const Block::cCreateArguments &)");
    return std::make_shared<cBasicSamplerBlock>(args);
}

} // namespace Block
