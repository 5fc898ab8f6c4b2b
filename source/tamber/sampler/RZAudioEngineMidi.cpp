// The drum sampler engine's MIDI input (controllers, sustain, sostenuto and
// soft pedal with their pedal-noise pseudo-notes, all-sound-off, reset of the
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
constexpr int32_t kSustain = 64;
constexpr int32_t kSostenuto = 66;
constexpr int32_t kSoftPedal = 67;

// The velocity curves of the slot keys: min + (max - min) x c / ((2c - 1) x + 1 - c).
float velocityCurve(float x, float minimum, float maximum, float c)
{
    if (maximum == minimum)
        return maximum;
    const float denominator = (2.0f * c - 1.0f) * x + 1.0f - c;
    const float shaped = denominator != 0.0f ? x * c / denominator : 1.0f;
    return minimum + (maximum - minimum) * shaped;
}

int32_t clampVelocity(float value)
{
    if (!(value == value))
        return 1;
    return static_cast<int32_t>(std::clamp(value, 1.0f, 127.0f));
}
} // namespace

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

void cRZAudioEngine::pseudoNotes(int32_t channel, int32_t onNote, int32_t offNote, int32_t time) noexcept
{
    PlugWrap::cMidiEvent on{.fSampleOffset = time,
                            .fStatus = static_cast<uint8_t>(0x90 | channel),
                            .fData1 = static_cast<uint8_t>(onNote),
                            .fData2 = 64,
                            .fReserved = 0};
    HandleNote(on, 3);
    PlugWrap::cMidiEvent off = on;
    off.fStatus = static_cast<uint8_t>(0x80 | channel);
    off.fData1 = static_cast<uint8_t>(offNote);
    HandleNote(off, 3);
}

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
        fNoteDownCount[channel][n] = 0;
        if (fControllers[channel][kSustain] >= 64)
        {
            fNoteSustained[channel][n] = 1;
            return;
        }
        if (fControllers[channel][kSostenuto] >= 64 && fNoteSostenuto[channel][n] != 0)
            return;
        HandleNote(event, 0);
        fNoteSostenuto[channel][n] = 0;
        return;
    case 0x90:
        if (event.fData2 == 0)
        {
            PlugWrap::cMidiEvent off = event;
            off.fStatus = static_cast<uint8_t>(0x80 | channel);
            HandleMidiEvent(off);
            return;
        }
        fNoteSustained[channel][n] = 0;
        fNoteDownCount[channel][n] = static_cast<uint8_t>(fNoteDownCount[channel][n] + 1);
        if (fControllers[channel][kSustain] >= 64)
            HandleNote(event, 2);
        HandleNote(event, 0);
        return;
    case 0xB0:
        handleController(event);
        return;
    default:
        return;
    }
}

void cRZAudioEngine::handleController(const PlugWrap::cMidiEvent& event) noexcept
{
    const int32_t channel = event.fStatus & 0x0F;
    const int32_t c = event.fData1 & 0x7F;
    const int8_t v = static_cast<int8_t>(event.fData2);
    const int8_t previous = fControllers[channel][c];
    const bool pressed = v >= 64 && previous < 64;
    const bool lifted = v < 64 && previous >= 64;
    const int32_t t = event.fSampleOffset;
    const auto releaseNote = [&](int32_t note) {
        const PlugWrap::cMidiEvent off{.fSampleOffset = t,
                                       .fStatus = static_cast<uint8_t>(0x80 | channel),
                                       .fData1 = static_cast<uint8_t>(note),
                                       .fData2 = 64,
                                       .fReserved = event.fReserved};
        HandleNote(off, 0);
    };
    switch (c)
    {
    case kSustain:
        if (pressed)
            pseudoNotes(channel, 1, 2, t);
        else if (lifted)
        {
            for (int32_t note = 0; note < 128; ++note)
                if (fNoteSustained[channel][note] != 0)
                {
                    if (fNoteSostenuto[channel][note] == 0 && fNoteDownCount[channel][note] == 0)
                        releaseNote(note);
                    fNoteSustained[channel][note] = 0;
                }
            // The voices started while the pedal was down.
            killVoices([](const cAEVoice& voice) { return voice.fChokeGroup == kAESustainChokeGroup; });
            pseudoNotes(channel, 2, 1, t);
        }
        break;
    case kSostenuto:
        if (pressed)
        {
            for (int32_t note = 0; note < 128; ++note)
                if (fNoteDownCount[channel][note] != 0)
                    fNoteSostenuto[channel][note] = 1;
            pseudoNotes(channel, 3, 4, t);
        }
        else if (lifted)
        {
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
        break;
    case 121:
        std::fill(std::begin(fControllers[channel]), std::end(fControllers[channel]), int8_t{0});
        fControllers[channel][7] = 100;
        fControllers[channel][10] = 64;
        if (fPitchBendId >= 0)
            fStore->setFloat(fPitchBendId, 0.5f);
        break;
    default:
        break;
    }
    fControllers[channel][c] = v;
}

void cRZAudioEngine::HandleNote(const PlugWrap::cMidiEvent& event, int32_t mode) noexcept
{
    const int32_t n = event.fData1 & 0x7F;
    const int32_t vel = event.fData2;
    const int32_t channel = event.fStatus & 0x0F;
    const bool noteOff = (event.fStatus & 0xF0) == 0x80;
    const float nv = (static_cast<float>(vel) - 1.0f) / 126.0f;
    const float vc = std::pow(static_cast<float>(vel) / 127.0f, 0.8f);
    bool pending = false;
    float gainProduct = 1.0f;
    cAEVoicePool& pool = *fVoicePool;
    const int32_t voices = std::min(pool.fVoiceCount, static_cast<int32_t>(pool.fVoices.size()));

    for (int32_t k = 0; k < kKeymapRecordsPerNote; ++k)
    {
        const cAEKeymapRecord& entry = fGlobals->fKeymapTable[n][k];
        if (entry.fStrokeTypeIndex < 0)
            break;
        if (entry.fChannel != 0 && entry.fChannel != channel + 1)
            continue;
        if (entry.fSlotIndex < 0 || entry.fSlotIndex >= static_cast<int32_t>(fSlotParams.size()))
            continue;
        cAEKPSlotParams& slot = *fSlotParams[static_cast<size_t>(entry.fSlotIndex)];

        // Layer kind and its gain.
        int32_t kind = 0;
        float kindGain = 1.0f;
        bool special = false;
        if (mode == 2)
        {
            if (slot.currentId(2) == 0)
                continue;
            kind = 2;
            kindGain = slot.fPedalDownGain;
        }
        else if (mode == 3)
        {
            kind = 3;
            kindGain = slot.fNoisesGain;
            special = true;
        }
        if (noteOff && (mode == 0 || mode == 2))
        {
            // Release path: held envelopes of the group leave their loop stage.
            if (slot.fNoteOffMode)
                for (int32_t i = 0; i < voices; ++i)
                {
                    cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
                    if (!IsVoiceActive(voice) || voice.fKillFade || voice.fChokeGroup != entry.fGroup ||
                        voice.fSlotParams == nullptr)
                        continue;
                    const auto release = [](cAEEnvelopeState& envelope, const cAEEnvelopeShape& shape) {
                        if (!envelope.fLoop)
                            return;
                        envelope.fStartLevel = envelope.fValue;
                        envelope.fStage = shape.fLoopEnd;
                        envelope.fPhase = 0.0f;
                        envelope.fCurveProgress = 1.0;
                        envelope.fLoop = false;
                    };
                    release(voice.fAmpEnv, voice.fSlotParams->fAmpEnvShape);
                    release(voice.fFilterEnv, voice.fSlotParams->fFilterEnvShape);
                }
            if (slot.currentId(1) == 0)
                continue;
            kind = 1;
            kindGain = slot.fReleaseGain;
            special = true;
        }

        // Linking: a linked entry plays only when the unlinked one before it started something.
        if (entry.fIsFallback == 0)
        {
            pending = true;
            gainProduct = 1.0f;
        }
        else if (pending)
            continue;

        // Gates.
        if (!slot.fRouted || slot.fMute || !(slot.fSolo || !fAnySlotActive) ||
            slot.selectedId(kind) != slot.currentId(kind))
            continue;

        // Sample key.
        const std::vector<int32_t>& strokes = slot.slot().fStrokeTypeIds;
        if (entry.fStrokeTypeIndex >= static_cast<int32_t>(strokes.size()))
            continue;
        int32_t key = strokes[static_cast<size_t>(entry.fStrokeTypeIndex)];
        if (mode != 3 && key <= 127)
        {
            // Wide: a stored transposition may sit at the integer limit.
            const int64_t transposed = int64_t{key} + slot.fNoteTranspose;
            if (transposed < slot.fNoteRangeLow || transposed > slot.fNoteRangeHigh)
                continue;
            const int64_t shifted = transposed - slot.fRateShift;
            if (shifted < 0 || shifted > 127)
                continue;
            key = static_cast<int32_t>(shifted);
        }
        if (noteOff && !(key < slot.fDisableReleaseFromKey))
            continue;

        const std::shared_ptr<iMultiSample> ms =
            fServices ? fServices->getStackData(slot.currentId(kind), key) : std::shared_ptr<iMultiSample>{};
        if (!ms)
            continue;

        if (entry.fGainParamId >= 0)
        {
            const float v = fStore->getFloat(entry.fGainParamId);
            if (v < 0.00001f)
                continue;
            gainProduct *= slotGainDb18(v);
        }
        if (entry.fCCNumber >= 0 && entry.fCCNumber < 128)
        {
            float x = fControllers[channel][entry.fCCNumber];
            if (entry.fCCInvert != 0)
                x = 127.0f - x;
            gainProduct *= std::pow(x / 127.0f, entry.fCCGamma);
        }

        bool take = entry.fGroup2Marked != 0;
        bool hasLayers = false;
        if (take && ms->HasAmpEnv())
        {
            take = false;
            hasLayers = true;
        }

        // Reference voice and release gain.
        const int32_t group = noteOff ? entry.fGroup : entry.fGroup2;
        float levelFactor = 1.0f;
        float releaseGain = 0.0f;
        cAELayerRef layer{nullptr, ms};
        cAEVoice* reference = nullptr;
        uint8_t groupVelocity = 0;
        float layerGainDb = 0.0f;
        if (!noteOff && entry.fGroup2Marked == 0)
        {
        }
        else if (take)
        {
            reference = FindLoudestVoiceInGroup(pool, static_cast<int8_t>(group), groupVelocity);
            if (reference == nullptr)
                continue;
        }
        else
        {
            float best = -1000.0f;
            float bestEnv = 0.0f;
            for (int32_t i = 0; i < voices; ++i)
            {
                cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
                if (!IsVoiceActive(voice) || voice.fTriggerKind != 0 || voice.fKillFade || voice.fReleaseFade ||
                    voice.fChokeGroup != group || voice.fStackRef.fLayer == nullptr)
                    continue;
                const float a =
                    voice.fStackRef.fLayer->GetAmpEnvLevel(std::max(0.14f, GetVoicePositionSeconds(voice)));
                const float level = voice.fVoiceGain * std::pow(10.0f, a / 20.0f);
                if (level > best)
                {
                    best = level;
                    bestEnv = a;
                    reference = &voice;
                }
            }
            if (reference != nullptr && reference->fStackRef.fStack)
            {
                const float lo = reference->fStackRef.fStack->GetFirstLayerEnvLevel();
                const float hi = reference->fStackRef.fStack->GetLastLayerEnvLevel();
                // A single-layer stack has no range between its layers: its one layer is the loudest.
                const float level = hi != lo ? (bestEnv - lo) / (hi - lo) : 1.0f;
                iSampleDataLayer* chosen = nullptr;
                if (ms->SelectLayerByLevel(level, &chosen, &layerGainDb, nullptr))
                {
                    layer.fLayer = chosen;
                    releaseGain = std::min(1.0f, best / std::pow(10.0f, hi / 20.0f)) * 0.42f /
                                  std::pow(10.0f, layerGainDb / 20.0f);
                    if (special && slot.fLongerCrossFade > 0.0f)
                    {
                        const int32_t d = key - 20;
                        const float w = d < 0 ? 1.0f : 1.0f - static_cast<float>(std::min(d, 44)) / 44.0f;
                        levelFactor =
                            1.0f / (std::pow(10.0f, layerGainDb / 20.0f) * slot.fLongerCrossFade * w * w + 1.0f);
                    }
                }
                else
                {
                    levelFactor = 1.0f;
                    releaseGain = best;
                }
            }
        }

        if (special)
            for (int32_t i = 0; i < voices; ++i)
            {
                cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
                if (!IsVoiceActive(voice) || voice.fKillFade || voice.fChokeGroup != entry.fGroup)
                    continue;
                if (mode == 3)
                    voice.Kill();
                else if (!voice.fReleaseFade)
                {
                    voice.fReleaseFade = true;
                    voice.fReleaseFadeScale = levelFactor;
                }
            }

        float nvSoft = nv;
        if (!noteOff && fControllers[channel][kSoftPedal] != 0)
            nvSoft = (1.0f - static_cast<float>(fControllers[channel][kSoftPedal]) * (1.0f - slot.fSoftPedalAmount) /
                                 127.0f) *
                     nv;

        // Layer choice.
        float g = 1.0f;
        if (layer.fLayer == nullptr)
        {
            bool chosen = false;
            iSampleDataLayer* picked = nullptr;
            const int32_t style = slot.fTrigStyle;
            if (take)
                chosen = ms->SelectLayerByVelocity(groupVelocity, !slot.fUseAlts, &g, &picked);
            else if (style == 1)
            {
                int32_t layerVelocity = vel;
                float extraGain = 1.0f;
                float shape = 0.0f;
                if (slot.fEnvFiltersEnable && slot.fResponseEnable)
                {
                    layerVelocity = clampVelocity(
                        std::trunc(127.0f * velocityCurve(static_cast<float>(vel) / 127.0f, slot.fLayerByVelMin,
                                                          slot.fLayerByVelMax, slot.fLayerByVelCurve) +
                                   0.5f));
                    const float a = slot.fAmpByVelMin;
                    if (a >= 0.5f)
                    {
                        const float h = 1.0f - (2.0f - 2.0f * a) * (2.0f - 2.0f * a);
                        const float w = 0.7f * h * h + 0.1f;
                        const float r = vc / w;
                        const float ss = vc <= w ? (3.0f - 2.0f * r) * r * r : 1.0f;
                        extraGain = ss * h + (1.0f - h);
                    }
                    else
                        shape = 1.0f - 2.0f * a;
                }
                chosen = ms->SelectLayerByVelocityPair(layerVelocity, vel, slot.fUseAlts, &g, &picked, shape);
                g *= extraGain;
            }
            else if (style != 0)
                chosen = ms->SelectLayerByVelocity(vel, !slot.fUseAlts, &g, &picked);
            else
            {
                const int32_t layerVelocity = clampVelocity(std::trunc(
                    127.0f * velocityCurve(nvSoft, slot.fLayerByVelMin, slot.fLayerByVelMax, slot.fLayerByVelCurve)));
                chosen = ms->SelectLayerByLevel(static_cast<float>(layerVelocity) / 127.0f, &picked, &layerGainDb,
                                                nullptr);
                g = 1.0f / std::pow(10.0f, layerGainDb / 20.0f);
            }
            if (!chosen || picked == nullptr)
                continue;
            layer.fLayer = picked;
            g *= gainProduct;
        }

        // Choke.
        if (entry.fGroup2 != 0)
            for (int32_t i = 0; i < voices; ++i)
            {
                cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
                if (!IsVoiceActive(voice) || voice.fKillFade || voice.fChokeGroup != entry.fGroup2)
                    continue;
                if (!hasLayers)
                    voice.Kill();
                else if (!voice.fReleaseFade)
                {
                    voice.fReleaseFade = true;
                    voice.fReleaseFadeScale = 1.0f;
                }
            }

        // Gain.
        if (noteOff || entry.fGroup2Marked != 0)
        {
            if (!take)
                g = releaseGain;
        }
        else if (slot.fTrigStyle == 0)
        {
            const float x = (nvSoft * 126.0f + 1.0f) / 127.0f;
            const float a = velocityCurve(x, slot.fAmpByVelMin, slot.fAmpByVelMax, slot.fAmpByVelCurve);
            g = a * a * g;
        }

        // Rate.
        double rate = ms->GetPitch();
        const int32_t tuningId = fNoteTuningIds[static_cast<size_t>(n)];
        const float tuning = tuningId >= 0 ? fStore->getFloat(tuningId) : 0.0f;
        if (tuning != 0.0f)
            rate *= std::pow(2.0, static_cast<double>(tuning) / 12.0);
        g *= kindGain;

        // The sample slot.
        const tAESampleSlot* samples = nullptr;
        if (!slot.fUseAlts)
        {
            const float lo = slot.fLayerByVelMin;
            const float hi = slot.fLayerByVelMax;
            if (lo == hi && hi != 1.0f)
                samples = layer.fLayer->GetCurrentSlot();
            else
                samples = layer.fLayer->GetSlot(lo != hi ? static_cast<uint32_t>(vel) : 0u);
        }
        else
            samples = layer.fLayer->GetCurrentSlot();
        if (samples == nullptr)
            continue;

        if (TriggerLayer(nvSoft, g, rate * static_cast<double>(slot.fRateFactor), entry, slot, *samples,
                         ms->GetChannelGains(), event.fSampleOffset, reference, mode, layer))
        {
            if (slot.fUseAlts)
                layer.fLayer->CommitRoundRobin();
            fPitchDirty = true;
            pending = false;
        }
    }
}

} // namespace Block
