/*
 * Plays MIDI notes as a sum of three approximated sines, one voice per note-on. A pull of process
 * first fetches pending MIDI, lets handleEvents start or release voices, then adds the voices into
 * the cleared batch. The sounding voices fill the first fVoiceCount entries of fVoices: a note-on
 * appends there, a note-off merely sets the target level to 0, and process alone removes a voice
 * once its level has faded out.
 */
#include "tamber/sampler/SimpleSynthBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr float kSynthHeldLevel = 0.2f;
// Share of the remaining distance to the target covered per sample, whatever the rate: a release
// from 0.2 to below 0.00001 takes about 1410 samples.
constexpr float kSynthGlide = 0.007f;
constexpr float kSynthSilence = 0.00001f;
constexpr float kSynthOutputScale = 0.333f;

} // namespace

cSimpleSynthBlock::cSimpleSynthBlock(const cCreateArguments& args) : abcBlock(args)
{
    const Model::pStore& store = args.fStore;
    const std::string key = makePrefixedName(args.fPrefix, "NumVoices");
    fVoiceCountId = store->find(key.c_str());
    // A value already in the store is kept; only a missing one is created, at 0.
    if (fVoiceCountId < 0)
    {
        fVoiceCountId = store->create(key.c_str(), Model::kTypeFloat);
        store->setFloat(fVoiceCountId, 0.0f);
    }
    fPortManager->registerPort(&fMidiInSlot, "inMidi", 0, 0);
    fOutputChannels = 2;
    fPortManager->registerPort(&fOut, "out", kFirstOutputPort, fOutputChannels);
}

float cSimpleSynthBlock::incrementFor(uint8_t note) const noexcept
{
    // Note 69 gives 440 Hz and 12 notes double it, so note 81 at 44100 Hz gives 880 / 44100, about
    // 0.02 cycles per sample.
    return 440.0f * std::exp2((static_cast<float>(note) - 69.0f) / 12.0f) / fRate;
}

void cSimpleSynthBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    // Must come before the loop, because incrementFor divides by fRate.
    fRate = sampleRate;
    // Notes held across a new rate go on at their own pitch, not at the old rate's increment.
    for (int32_t i = 0; i < fVoiceCount; ++i)
        fVoices[i].fPhaseIncrement = incrementFor(fVoices[i].fNote);
}

float cSimpleSynthBlock::sine(float x) noexcept
{
    const float f = x - std::floor(x);
    const float t = 2.0f * f - 1.0f;
    // Folds the cycle onto a cosine's middle arch, y within -pi/2 to pi/2, where the polynomial in
    // y * y holds; the half of the cycle gives the sign. For x = 0.25, t is -0.5 and y is 0, so
    // the result is 0.9988; x = 0.75 gives -0.9988.
    const float y = (std::fabs(t) - 0.5f) * 3.14159274f;
    const float u = y * y;
    const float c = (0.0367916785f * u - 0.495580733f) * u + 0.998806179f;
    return t <= 0.0f ? c : -c;
}

void cSimpleSynthBlock::handleEvents(const cMidiBatch& batch) noexcept
{
    // Every event acts at the start of the batch, whatever its offset; the channel is ignored.
    for (const PlugWrap::cMidiEvent& event : batch.events())
    {
        const uint8_t kind = event.fStatus & 0xF0;
        const uint8_t note = static_cast<uint8_t>(event.fData1);
        // A note-on with velocity 0 fails this test and falls to the next branch, which treats it
        // as a note-off.
        if (kind == 0x90 && event.fData2 != 0)
        {
            if (fVoiceCount >= kMaxVoices)
                continue;
            cVoice& voice = fVoices[fVoiceCount];
            voice.fPhase = 0.0f;
            voice.fAmplitude = 0.0f;
            voice.fTarget = kSynthHeldLevel;
            voice.fNote = note;
            voice.fPhaseIncrement = incrementFor(note);
            ++fVoiceCount;
            getStore()->setFloat(fVoiceCountId, static_cast<float>(fVoiceCount));
        }
        else if (kind == 0x80 || kind == 0x90)
        {
            // A repeated note-on adds a second voice of the same note, so the search goes on past
            // the first match and releases them all.
            for (int32_t i = 0; i < fVoiceCount; ++i)
                if (fVoices[i].fNote == note)
                    fVoices[i].fTarget = 0.0f;
        }
        else if (kind == 0xB0 && (event.fData1 == 120 || event.fData1 == 123))
        {
            // All sound off and all notes off: a host's stop or panic sends them in place of the note-offs of the
            // notes it held, so every voice releases as its note-off would release it (the release is short).
            for (int32_t i = 0; i < fVoiceCount; ++i)
                fVoices[i].fTarget = 0.0f;
        }
    }
}

void cSimpleSynthBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    if (fMidiIn.fActive && fMidiIn.fFrom != nullptr)
    {
        cMidiBatch midi;
        midi.fTimeStamp = batch.fTimeStamp;
        fMidiIn.fFrom->processMidi(fMidiIn.fFromPort, midi);
        // Cleared after the pull, so later batches leave the source alone until the flag is set
        // again.
        fMidiIn.fActive = false;
        handleEvents(midi);
    }
    if (fVoiceCount == 0)
    {
        batch.fGain = 0.0f;
        return;
    }
    batch.clear();
    const int32_t channels = std::min(fOutputChannels, batch.fNumChannels);
    int32_t i = 0;
    while (i < fVoiceCount)
    {
        cVoice& voice = fVoices[i];
        bool ended = false;
        for (int32_t n = 0; n < kBatchSize; ++n)
        {
            voice.fAmplitude += (voice.fTarget - voice.fAmplitude) * kSynthGlide;
            const float phase = voice.fPhase + voice.fPhaseIncrement;
            voice.fPhase = phase - std::floor(phase);
            // A held voice passes even on its first sample, at 0.2 * 0.007 = 0.0014; only one
            // gliding to 0 gets below the threshold.
            if (voice.fAmplitude < kSynthSilence)
            {
                ended = true;
                break;
            }
            const float p = voice.fPhase;
            const float value = (sine(p) + sine(2.0f * p) + 0.5f * sine(4.0f * p)) * kSynthOutputScale * voice.fAmplitude;
            for (int32_t c = 0; c < channels; ++c)
                batch.channel(c)[static_cast<size_t>(n)] += value;
        }
        if (!ended)
        {
            ++i;
            continue;
        }
        // Keep the voices packed: the last one takes the freed record and, not rendered yet, is rendered next.
        --fVoiceCount;
        // i stays put so that the moved voice gets its turn; when i was the last voice, this
        // copies the record onto itself and the loop ends.
        fVoices[i] = fVoices[fVoiceCount];
    }
    getStore()->setFloat(fVoiceCountId, static_cast<float>(fVoiceCount));
    batch.fGain = 1.0f;
}

void cSimpleSynthBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cSimpleSynthBlock::drive(int32_t) noexcept {}

void cSimpleSynthBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    if (fOut != nullptr)
        fOut->wakeConsumer(timeStamp);
}

pBlock createSimpleSynthBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "Block::pBlock Block::createSimpleSynthBlock(const Block::cCreateArguments &)");
    return std::make_shared<cSimpleSynthBlock>(args);
}

} // namespace Block
