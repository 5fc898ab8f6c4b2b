#pragma once
// The simple synth ("cSimpleSynth"): a small polyphonic block that plays a
// fixed three-partial tone (fundamental, octave, double octave at half level)
// for every held MIDI note, with a one-pole attack and release. Pitch follows
// the note; level is fixed and velocity is ignored. All-notes-off and
// all-sound-off release every voice. "NumVoices" publishes the number of
// sounding voices.
//
// The block is never driven: it renders when "out" is pulled, and takes the
// MIDI of "inMidi" in that pull, only while the MIDI connection is woken. A
// wake-up from the MIDI source is passed on to the consumer of "out".
//
// Construction on the graph's building thread; prepare outside any batch;
// process and wake on the audio thread, allocation-free (the voice table is
// part of the block).

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

class cSimpleSynthBlock final : public abcBlock
{
public:
    /** Voices that sound at once at most; further note-ons are dropped. */
    static constexpr int32_t kMaxVoices = 127;

    /** One sounding note. */
    struct cVoice
    {
        /** Position in the fundamental's cycle, 0 <= phase < 1. */
        float fPhase = 0.0f;
        /** Current level. */
        float fAmplitude = 0.0f;
        /** Level the amplitude glides to: 0.2 while held, 0 after note-off. */
        float fTarget = 0.0f;
        /** The note that started the voice. */
        uint8_t fNote = 0;
        /** Cycles per sample, set at note-on and at a prepare. */
        float fPhaseIncrement = 0.0f;
    };

    /** Makes "NumVoices" (0) when absent and registers "inMidi" and "out". */
    explicit cSimpleSynthBlock(const cCreateArguments& args);

    /** Takes the rate, for the held notes as for later ones. */
    void prepare(float sampleRate) override;
    /** Takes the woken MIDI, then renders one batch (gain 0 and samples untouched when no voice sounds). */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing (no MIDI output). */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing (the block is not driven). */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the consumer of "out" when that connection sleeps. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

    int32_t getVoiceCount() const noexcept { return fVoiceCount; }
    const cVoice& getVoice(int32_t index) const noexcept { return fVoices[index]; }

    /** Sine of one cycle per unit of x, a polynomial approximation in single precision. */
    static float sine(float x) noexcept;

private:
    void handleEvents(const cMidiBatch& batch) noexcept;
    /** Cycles per sample of note's fundamental at the current rate. */
    float incrementFor(uint8_t note) const noexcept;

    cVoice fVoices[kMaxVoices] = {};
    int32_t fVoiceCount = 0;
    int fVoiceCountId = -1;
    int32_t fOutputChannels = 2;
    cConnection fMidiIn;
    cConnection* fMidiInSlot = &fMidiIn;
    cConnection* fOut = nullptr;
    float fRate = 44100.0f;
};

/** Makes a simple synth block (type "cSimpleSynth"). */
pBlock createSimpleSynthBlock(const cCreateArguments& args);

} // namespace Block
