#pragma once
// The chord transform block ("cMidiChordTransform"): keys held on the chord
// input ("inMidiChord") make a chord (a set of pitch classes and a root);
// notes on the main input ("inMidi") are transformed against it, by a mode
// chosen per MIDI channel: six arpeggio orders, a note chosen by the incoming
// key, chord voicing (each note moved to the nearest fitting chord tone, with
// the sustain pedal lifted at chord changes), blocking, or pass-through.
//
// Keys pressed within 40 ms count as one chord; the chord is evaluated against
// the store float "GlobalTime" (seconds), which this block only reads: the
// product's scripts advance it, and without a running clock no chord forms.
// A released chord stays valid for "ChordReleaseTime" seconds.
//
// Each key remembers the note it became; its note-off ends that note whatever
// the channel's mode or the chord is by then. A single chord key passed on to
// the arpeggio channels ends with its own release, whatever the modes, the
// repeat switches or the other chord keys are by then. All-notes-off and
// all-sound-off pass in every mode, after the notes the channel's keys became
// have ended.
//
// Audio thread only. The output list and the press-order list have room
// reserved in prepare; nothing is allocated while processing.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/midi/ModelSyncedParameters.h"
#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

class cMidiChordTransformBlock final : public abcMidiFilter, public abcModelSyncedParameters
{
public:
    /** Entries the press-order list has room for; chord note-ons beyond it are ignored. */
    static constexpr size_t kPressOrderReserve = 127;
    /** Seconds within which chord keys count as one chord. */
    static constexpr float kGatheringTime = 0.04f;

    explicit cMidiChordTransformBlock(const cCreateArguments& args);
    ~cMidiChordTransformBlock() override;

    /** Base preparation, then room for what one batch can emit and for the press-order list. */
    void prepare(float sampleRate) override;
    /** Wakes the consumer of "outMidi"; serves both inputs. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

protected:
    void processMidiEvents(const cMidiBatch& input) noexcept override;
    void accessSyncedParam(int32_t index, const char** name, void* valueOut, const void* valueIn, int32_t* type,
                           float* defaultValue) override;

private:
    static constexpr uint8_t kNone = 255;

    /** Lifts the pedal of exact-mode-6 channels, publishes the chord and marks it for re-voicing. */
    void chordChanged(int32_t offset) noexcept;
    /** Sounds out for key on channel (out < 0: no target, the key keeps no output note). */
    void startVoice(int32_t key, int32_t out, int32_t time, int32_t channel) noexcept;
    /** Ends the voice on output note out and frees it. */
    void stopVoice(int32_t out, int32_t time, int32_t channel) noexcept;
    /** Ends the voice key sounds and frees it. */
    void releaseVoice(int32_t key, int32_t time, int32_t channel) noexcept;
    /** True when key on channel left the block as a note that has not ended yet (passed, voiced or arpeggiated). */
    bool sounds(int32_t key, int32_t channel) const noexcept;
    /** Ends whatever note key on channel became, whichever mode made it; a passed note ends with noteOff itself
        when given. */
    void endKey(int32_t key, int32_t time, int32_t channel, const PlugWrap::cMidiEvent* noteOff) noexcept;
    /** Ends every note the keys of channel became (all-notes-off, all-sound-off). */
    void endChannel(int32_t time, int32_t channel) noexcept;
    /** A chord key's release: a note-off for each copy of it that was passed on and sounds. */
    void endPassedChordKey(const PlugWrap::cMidiEvent& release) noexcept;
    /** Where fChordPassed counts the key and channel of a chord-input event. */
    static size_t chordPassedIndex(const PlugWrap::cMidiEvent& event) noexcept
    {
        return static_cast<size_t>((event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F));
    }
    /** The chord input: key counts, press order, velocity scale. Returns whether the batch held chord notes. */
    bool readChordInput(const cMidiBatch& chord, int32_t& latestNoteOnTime) noexcept;
    /** Evaluates the held keys once the gathering time has passed, and ends a released chord in time. */
    void evaluateChord(float now) noexcept;
    /** An event of an arpeggio channel (modes 0 … 5 and unknown modes). */
    void arpeggiate(const PlugWrap::cMidiEvent& event, int32_t channel, int32_t mode) noexcept;
    /** Lifts the pedal that went out on each channel whose mode now passes no pedal (not pass, not voicing). */
    void liftUncarriedPedals() noexcept;
    /** An event of a chord-voicing channel (mode 6). */
    void voice(const PlugWrap::cMidiEvent& event, int32_t channel, int32_t revoiceTime) noexcept;
    /** The nearest free output note for key on channel that fits the chord, -1 when none within 11 semitones. */
    int32_t findTarget(int32_t key, int32_t channel) const noexcept;
    /** True when output note fits the chord (above 49 a chord tone, below 50 only the root). */
    bool fits(int32_t note) const noexcept;
    /** The idx-th lowest key with a count above 0, -1 when fewer are held. */
    int32_t nthHeldKey(int32_t idx) const noexcept;

    static size_t at(int32_t key, int32_t channel) noexcept { return static_cast<size_t>(key * 16 + channel); }

    // Chord state.
    std::array<bool, 12> fChordSet{};
    uint8_t fRootPlusOne = 0;
    std::vector<uint8_t> fPressOrder;
    std::array<uint8_t, 128> fChordKeyCount{};
    int32_t fHeldChordNotes = 0;
    bool fChanged = false;
    bool fReleased = false;
    float fLastChordNoteOnTime = 0.0f;
    float fReleaseTime = 0.0f;
    float fChordReleaseTime = 0.0f;
    float fVelocityScale = 0.5f;
    float fRate = 44100.0f;

    // Per channel.
    std::array<float, 16> fMode{};
    std::array<float, 16> fNumOctaves{};
    std::array<float, 16> fSingleNoteRepeat{};
    std::array<int32_t, 16> fStep{};
    std::array<int32_t, 16> fLastPassedNote{};
    std::array<int32_t, 16> fLastSustain{};
    std::array<int32_t, 16> fSustainSent{};

    // Per key (or output note) and channel.
    std::array<uint8_t, 128 * 16> fHeld{};
    std::array<uint8_t, 128 * 16> fVoicingVelocity{};
    std::array<uint8_t, 128 * 16> fKeyToOutput{};
    std::array<uint8_t, 128 * 16> fVoiceOwner{};
    std::array<uint8_t, 128 * 16> fPassed{};
    // Per channel and key of the chord input: the copies of a single chord key passed on that sound.
    std::array<uint8_t, 16 * 128> fChordPassed{};

    bool fChordChangedFlag = false;

    cConnection fChordInput;
    cConnection* fChordInputSlot = &fChordInput;
    int fGlobalTimeId = -1;
    int fChordFeedbackId = -1;
    int fBassFeedbackId = -1;
    Model::pStore fStore;
};

/** Makes a cMidiChordTransformBlock. */
pBlock createMidiChordTransformBlock(const cCreateArguments& args);

} // namespace Block
