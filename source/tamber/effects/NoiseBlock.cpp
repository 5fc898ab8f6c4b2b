/*
 * Mixes a noise recording into the passing signal, where a gate on that signal or held notes
 * decide when it sounds. For each batch processAudio lets the enable switch keep the input, has
 * addNoise write the noise in place, and blends the two. Inside addNoise the settings come first,
 * then render, trigger and envelope. Values derived from parameters are cached beside the last
 * parameter value seen, and a -1 there forces a new calculation. prepare must run before audio,
 * because the hold length and the envelope steps depend on the sample rate.
 */
#include "tamber/effects/NoiseBlock.h"

#include <algorithm>
#include <cmath>

#include "platform/blocks/EffectArguments.h"
#include "tamber/globals/TamberGlobals.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{
int findOrCreateNoiseGlobal(const Model::pStore& store, const char* name)
{
    int id = store->find(name);
    if (id < 0)
    {
        id = store->create(name, Model::kTypeFloat);
        store->setFloat(id, 0.0f);
    }
    return id;
}

// The envelope's gain: 10^((e - 1) × 2.4), -48 dB at 0 to 0 dB at 1.
float noiseEnvelopeGain(float envelope) noexcept
{
    return std::pow(10.0f, (envelope - 1.0f) * 2.4f);
}
} // namespace

int32_t parseNoiseTypesArgument(const std::string& text)
{
    int32_t types = kDefaultNoiseTypes;
    scanEffectKeyValuePairs(readEffectArgumentCells(text), {"types"},
                            [&](std::string_view, std::string_view value) { types = effectArgumentInt(value); });
    return types;
}

float noiseDecaySeconds(float value) noexcept
{
    // Rises ever more steeply with the value: 0.5 gives 2.4 / 0.5 = 4.8 s, 0.6 about 7.2 s and 1
    // gives 4.8 / 0.0024 = 2000 s. Near 1.0024 the divisor reaches zero and then turns negative,
    // which the caller has to catch.
    return 2000.0f * 0.0024f * value / ((1.0f - 0.0024f) - 0.9952f * value);
}

cNoiseBlock::cNoiseBlock(const cCreateArguments& args)
    : abcFilter(args), fTypes(parseNoiseTypesArgument(args.fArgument)), fStore(args.fStore), fPlayer(nullptr)
{
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fNoiseType, args, "NoiseType", 0.0f);
    createParamWithMeta(fNoiseLevel, args, "NoiseLevel", 0.75f);
    createParamWithMeta(fGateLevel, args, "GateLevel", 0.45f);
    createParamWithMeta(fDecayTime, args, "DecayTime", 0.6f);
    createParamWithMeta(fMidiTrigger, args, "MidiTrigger", 1.0f);
    fNoteOnCountId = findOrCreateNoiseGlobal(fStore, "NoteOnCount");
    fTimeStampId = findOrCreateNoiseGlobal(fStore, "TimeStamp");
    fResetCounterId = findOrCreateNoiseGlobal(fStore, "FX_ResetCounter");
    if (args.fObserverHandle)
    {
        fStore->addListener(args.fObserverHandle, fEnable.getId(), 0, this, false);
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
    }
    fTypes.load(args.fGlobals);
}

cNoiseBlock::~cNoiseBlock()
{
    if (fArguments.fObserverHandle)
    {
        fStore->removeListener(fArguments.fObserverHandle, fEnable.getId(), 0, this);
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
    }
}

void cNoiseBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fLastDecayTime = -1.0f;
    fEnvelope = 0.0f;
    // Counted in batches of 64 samples and rounded: at 48000 Hz 0.125 × 750 + 0.5 = 94.25, so 94.
    // The attack step below is per sample instead, 1/480 at that rate.
    fHoldLength = static_cast<int32_t>(0.125f * sampleRate / 64.0f + 0.5f);
    fAttackStep = 1.0f / (0.01f * sampleRate);
    fPlayer.setOutputSampleRate(sampleRate);
    fPlayer.rewind();
    fRamp.setLevelGlide(sampleRate);
    fSwitch.prepare(sampleRate);
    // The sample sets may have been scanned since the block was made.
    if (!fTypes.isLoaded() && fTypes.load(fArguments.fGlobals))
        fCurrentType = -1;
}

void cNoiseBlock::resetState() noexcept
{
    fRamp.restart();
}

void cNoiseBlock::objectChanged(int id, int)
{
    if (id == fResetCounterId)
    {
        if (fPlayer.isReady())
            fPlayer.rewind();
        fEnvelope = 0.0f;
        fRamp.restart();
    }
    else if (id == fEnable.getId() && fEnable.get() > 0.5f)
        wake(0, static_cast<int32_t>(fStore->getFloat(fTimeStampId)));
}

void cNoiseBlock::processAudio(cAudioBatchBuffer& b) noexcept
{
    // Switched off, the noise fades out while the block keeps running; switched on, it fades back in.
    if (!fSwitch.update(fEnable.get() >= 0.5f))
        return;
    const int32_t used = std::min(b.fNumChannels, int32_t{2});
    // The signal passes unchanged: only the noise added to it fades.
    fSwitch.keepInput(b, used, false);
    // Has to come after keepInput and before blend: addNoise changes the batch in place, and the
    // blend needs the untouched input to fade against.
    addNoise(b);
    fSwitch.blend(b, used);
}

void cNoiseBlock::addNoise(cAudioBatchBuffer& b) noexcept
{
    // Kept because the batch's gain is overwritten below, while the gate scan still has to know
    // whether there was any input.
    const float inputLevel = b.fGain;
    if (inputLevel == 0.0f)
    {
        if (fNoiseLevel.get() <= 0.0f || fEnvelope <= 0.0f)
        {
            fEnvelope = 0.0f;
            return;
        }
        // A decaying tail still has to be heard: the samples are zeroed and the gain set to 1,
        // since noise added under a gain of 0 would stay silent.
        b.clear();
        b.fGain = 1.0f;
    }
    else if (inputLevel != 1.0f)
    {
        // The gate and the noise meet the signal as it sounds: a lazy gain is applied first.
        b.applyGain(inputLevel);
        b.fGain = 1.0f;
    }

    const int32_t type = fTypes.indexOf(fNoiseType.get());
    // A new type while the old noise sounds: the old one fades out over this batch and the new one is taken at
    // its end, to rise from the start of its attack; cut at once, the noise would step to nothing.
    const bool typeFadesOut = type != fCurrentType && fCurrentType >= 0 && fEnvelope > 0.0f && fPlayer.isReady();
    if (type != fCurrentType && !typeFadesOut)
    {
        fCurrentType = type;
        fEnvelope = 0.0f;
        fTypes.select(type, fPlayer, fLevelFactor);
        // The level target contains fLevelFactor, which is passed to select along with the player;
        // without this line a factor changed there would not reach the target.
        fLastNoiseLevel = -1.0f;
    }
    if (fCurrentType < 0 || !fPlayer.isReady())
        return;

    const float level = fNoiseLevel.get();
    if (level != fLastNoiseLevel)
    {
        fLastNoiseLevel = level;
        // Held to the top of its range (0 … 1): a far level would ask for a noise the glide takes ages to leave.
        const float position = std::fmin(level, 1.0f);
        // The range spans 48 dB up to -30 dB: 0.75 gives -12 - 30 = -42 dB, a factor of about
        // 0.0079 before fLevelFactor. 0 is true silence and not the -78 dB the formula would give.
        fLevelTarget =
            level > 0.0f ? fLevelFactor * std::pow(10.0f, ((position - 1.0f) * 48.0f - 30.0f) / 20.0f) : 0.0f;
    }
    const float L = fRamp.next(fLevelTarget);

    const float gate = fGateLevel.get();
    if (gate != fLastGateLevel)
    {
        fLastGateLevel = gate;
        // 1 means full scale, and 0.45 gives 10^-2.64, about 0.0023. At 0 the threshold is 0, and
        // as the scan uses a strict greater-than, digital silence still leaves the gate closed.
        fGateThreshold = gate > 0.0f ? std::pow(10.0f, (gate - 1.0f) * 4.8f) : 0.0f;
    }
    const float decay = fDecayTime.get();
    if (decay != fLastDecayTime)
    {
        fLastDecayTime = decay;
        // A value of 0.5 lasts 4.8 s, so at 48000 Hz the step is 1/230400 per sample; a step of 1
        // empties the envelope on its first sample.
        const float seconds = noiseDecaySeconds(decay);
        // A value beyond the range would give a negative time, and a decay that never ends: it counts as none.
        fDecayStep = decay <= 0.0f || !(seconds > 0.0f) ? 1.0f : 1.0f / (seconds * fSampleRate);
    }

    const bool held = fMidiTrigger.get() > 0.5f && fStore->getFloat(fNoteOnCountId) > 0.0f;
    const int32_t channels = b.fNumChannels;
    int32_t o = 0;
    while (o < kBatchSize)
    {
        const int32_t n = fPlayer.render(kBatchSize - o, fLeft + o, fRight + o);
        if (n <= 0)
            break;
        if (typeFadesOut)
            for (int32_t i = o; i < o + n; ++i)
            {
                const float fade = static_cast<float>(kBatchSize - 1 - i) / static_cast<float>(kBatchSize);
                fLeft[i] *= fade;
                fRight[i] *= fade;
            }

        if (held)
            fHoldCounter = fHoldLength;
        else if (inputLevel != 0.0f)
        {
            // Scans this run's samples before noise is added to them, so the noise cannot hold its
            // own gate open. One loud sample in one channel is enough.
            bool above = false;
            for (int32_t c = 0; c < channels && !above; ++c)
            {
                const float* samples = b.fChannels[c];
                for (int32_t i = o; i < o + n; ++i)
                    if (std::fabs(samples[i]) > fGateThreshold)
                    {
                        above = true;
                        break;
                    }
            }
            if (above)
                fHoldCounter = fHoldLength;
        }

        const int32_t noiseChannels = channels == 2 ? 2 : 1;
        const float* noise[2] = {fLeft, fRight};
        if (fHoldCounter > 0)
        {
            --fHoldCounter;
            if (fEnvelope >= 1.0f)
            {
                for (int32_t c = 0; c < noiseChannels; ++c)
                    for (int32_t i = o; i < o + n; ++i)
                        b.fChannels[c][i] += L * noise[c][i];
            }
            else
            {
                for (int32_t i = o; i < o + n; ++i)
                {
                    // Climbs from wherever the envelope stands, so a trigger during the decay
                    // turns it upward without a jump.
                    fEnvelope = std::min(1.0f, fEnvelope + fAttackStep);
                    const float g = noiseEnvelopeGain(fEnvelope) * L;
                    for (int32_t c = 0; c < noiseChannels; ++c)
                        b.fChannels[c][i] += g * noise[c][i];
                }
            }
        }
        else if (fEnvelope > 0.0f)
        {
            for (int32_t i = o; i < o + n; ++i)
            {
                fEnvelope -= fDecayStep;
                // The gain curve ends at -48 dB and not at silence, so the noise is stopped
                // outright here and the remaining samples of the run get none.
                if (fEnvelope < 0.0f)
                {
                    fEnvelope = 0.0f;
                    break;
                }
                const float g = noiseEnvelopeGain(fEnvelope) * L;
                for (int32_t c = 0; c < noiseChannels; ++c)
                    b.fChannels[c][i] += g * noise[c][i];
            }
        }
        o += n;
    }
    if (typeFadesOut)
    {
        // Done once the old type's faded samples are in the batch; with the envelope at 0, the new
        // type has to begin with its attack.
        fCurrentType = type;
        fEnvelope = 0.0f;
        fTypes.select(type, fPlayer, fLevelFactor);
        fLastNoiseLevel = -1.0f;
    }
}

pBlock createNoiseBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createNoiseBlock(const Block::cCreateArguments &)");
    return std::make_shared<cNoiseBlock>(args);
}

} // namespace Block
