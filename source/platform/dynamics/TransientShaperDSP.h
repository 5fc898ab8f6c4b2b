#pragma once
// Signal processing of the transient shaper FX: the latency delay, the
// side-chain detector and the per-sample gain of both algorithms (plain
// envelope ratios, and the look-ahead "natural" power law), one 64-sample
// batch at a time. The block around it only reads parameters, moves batches
// and meters; everything here is single precision and, after prepare,
// allocation-free. A short history of the side-chain input primes the
// envelopes when an algorithm starts or its settings change while audio plays
// (a share of it per batch, while the gain law in use plays on); the gain then
// fades from the law in use to the new one.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/dsp/FilterDesign.h"
#include "platform/dsp/FixedDelayLine.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/dsp/ScalarDsp.h"

/** The middle-value curve m*x / (1 - c*x - m): 0 -> 0, 0.5 -> m, 1 -> 1 (with c = 1 - 2m). */
float middleValueCurve(float x, float m, float c) noexcept;

/** The memories of a shaper's side chain: the one-pole high-pass and the peaking biquad after it. */
struct cShaperSideChainMemory
{
    float hpX1 = 0.0f;
    float hpY1 = 0.0f;
    float pkX1 = 0.0f;
    float pkX2 = 0.0f;
    float pkY1 = 0.0f;
    float pkY2 = 0.0f;
};

/** Runs one sample through a shaper's side chain (high-pass, then peaking lift) and returns the filtered value. */
inline float sideChainStep(cShaperSideChainMemory& m, const cOnePoleCoefficients& highPass, const cBiquadCoeffs& peak,
                           float sum) noexcept
{
    const float h = flushTiny(highPass.pole * m.hpY1 + (sum - m.hpX1) * highPass.highPassGain);
    m.hpX1 = sum;
    m.hpY1 = h;
    const float y =
        flushTiny(peak.b0 * h + peak.b1 * m.pkX1 + peak.b2 * m.pkX2 - peak.a1 * m.pkY1 - peak.a2 * m.pkY2);
    m.pkX2 = m.pkX1;
    m.pkX1 = h;
    m.pkY2 = m.pkY1;
    m.pkY1 = y;
    return y;
}

/** The shaper's parameter values as the block reads them for one batch. */
struct cTransientShaperFXSettings
{
    float natural = 0.0f;            ///< above 0.5 selects the look-ahead algorithm
    float attack = 0.5f;             ///< 0..1, 0.5 neutral
    float attackDecayEnvTime = 0.0f; ///< plain: seconds of held attack gain, 0 none
    float sustain = 0.5f;            ///< 0..1, 0.5 neutral
    float attackTime = 0.66f;        ///< normalised attack detector time
    float sustainTime = 0.49f;       ///< normalised sustain detector time
    float natF1 = 1.0f;              ///< natural: envelope rise frequency, normalised
    float natF2 = 0.15f;             ///< natural: envelope smoothing frequency, normalised
    float natF3 = 1.0f;              ///< natural: gain smoothing frequency, normalised
    float natD1 = 0.5f;              ///< natural: envelope fall frequency, normalised
    float natSm = 0.5f;              ///< natural: envelope fall target factor, normalised
};

/** What one processed batch reports to the block. */
struct cTransientShaperFXBatchResult
{
    bool allZero = true;     ///< every delayed sample of every channel was exactly 0
    bool finite = true;      ///< every output sample of the channels processed is finite
    float signalPeak = 0.0f; ///< the channel-mean sample of largest magnitude (signed); 0 when not wanted
};

/** Coefficients of the plain algorithm. */
struct cTransientShaperPlainCoeffs
{
    float cAttA = 0.0f;
    float cAttB = 0.0f;
    float cRel = 0.0f;
    float cSusAtt = 0.0f;
    float cS1 = 0.0f;
    float cS2 = 0.0f;
    float sign = 1.0f;
    float makeUp = 1.0f;
};

/** The plain algorithm's coefficient step for attack a and sustain s (0.5 neutral; a sustain below 0,
    where the law ends, cuts as 0 does), the normalised detector times and the held-gain time in seconds;
    both transient shapers take theirs from here. */
cTransientShaperPlainCoeffs plainShaperCoeffs(float a, float s, float attackTime, float sustainTime,
                                              float attackDecayEnvTime, float invSampleRate) noexcept;

/** Coefficients of the natural algorithm. */
struct cTransientShaperNaturalCoeffs
{
    float cF1 = 0.0f;
    float cD1 = 0.0f;
    float cF2 = 0.0f;
    float cAtt = 0.0f;
    float cSus = 0.0f;
    float sm = 1.0f;
    float xA = 0.0f;
    float xS = 0.0f;
    cOnePoleCoefficients gainSmoother;
};

/** Everything one gain law runs with: its algorithm, coefficients, envelopes and side-chain memory.
    A change of settings fades from the law in use (kept as one of these) to the new one. */
struct cTransientShaperLawState
{
    bool natural = false;
    float holdTime = 0.0f; ///< plain: "AttackDecayEnvTime"
    cTransientShaperPlainCoeffs plain;
    cTransientShaperNaturalCoeffs nat;
    float a1 = 0.0f, a2 = 0.0f, b1 = 0.0f, b2 = 0.0f, s1 = 0.0f, s2 = 0.0f, t1 = 0.0f, t2 = 0.0f;
    float heldGain = 1.0f;
    float e1 = 0.0f, e2 = 0.0f, e3 = 0.0f, e4 = 0.0f, u = 0.0f, v = 0.0f, l1 = 1.0f, l2 = 1.0f;
    cShaperSideChainMemory sideChain;
};

/** Detector, gain law and latency delay of the transient shaper, run once per enabled batch. */
class cTransientShaperFXDetector
{
public:
    static constexpr int kBatchSize = 64;

    cTransientShaperFXDetector();

    /** Seconds of recent input kept to prime the envelopes: about three times the slowest follower
        that must settle (the plain attack pair's release) before a primed gain can be trusted. */
    static constexpr float kPrimingSeconds = 0.3f;
    /** Kept samples replayed per batch while a new gain law primes, so that no batch does the whole
        replay at once (the law in use plays on meanwhile). */
    static constexpr size_t kPrimingSamplesPerBatch = 1024;
    /** Seconds over which the gain moves from the law in use to a new one. */
    static constexpr float kFadeSeconds = 0.01f;

    /** Designs the side-chain filters for the rate, resets envelopes, held gain and fades, forces a
        full recomputation at the next batch and sizes the priming history (allocates). */
    void prepare(float sampleRate);
    /** Puts every envelope and the side chain's filters back to rest and forgets the input history (when
        the block wakes from sleep: what came before was silence, though the batches that drained the delay
        left the last of the signal ringing in the side chain's high-pass). */
    void resetEnvelopes() noexcept;
    /** Starts again from rest after output that was no finite number: the envelopes and the side chain
        (resetEnvelopes), and also the held gain and the last gain, which an infinity or NaN that reached
        them would otherwise keep for good. */
    void recoverFromNonFinite() noexcept;
    /** Notes a disabled batch: the next enabled batch recomputes everything and clears the side chain. */
    void markDisabled() noexcept { fresh = true; }
    /** Forgets the kept input: from now on the input carries another part of the signal (a band split
        switched while audio plays). Envelopes that follow the signal keep following it; an algorithm
        that starts before they do first waits until enough of the new input is kept to prime from. */
    void forgetKeptInput() noexcept;

    /** Delays each channel by its line's length, detects and applies the gain, for 64 samples.
        channels[i] points to 64 samples; lines holds at least as many lines as channels.
        New settings take effect while no earlier change is still under way: the new law is primed
        from the kept input over the next batches (the law in use plays on), then the gain fades
        from the law in use to the new one, so the gain starts from the signal's state, not a stale one. */
    cTransientShaperFXBatchResult process(const cTransientShaperFXSettings& settings,
                                          std::span<float* const> channels,
                                          std::span<cFixedDelayLineBase<float>> lines) noexcept;

    /** Whether batches report their signal peak (a meter reads it); on unless turned off. */
    void setSignalPeakWanted(bool wanted) noexcept { signalPeakWanted = wanted; }

    /** The gain applied to each sample of the last batch (the side-chain value in a neutral batch, 1). */
    const std::array<float, kBatchSize>& getGains() const noexcept { return gains; }
    /** The gain of the last sample of the last processed batch (1 at start). */
    float getLastGain() const noexcept { return lastGain; }
    /** The attack amount the gain law runs with. */
    float getAppliedAttack() const noexcept { return lastAttack; }
    /** The sustain amount the gain law runs with. */
    float getAppliedSustain() const noexcept { return lastSustain; }
    /** The plain algorithm's current coefficients. */
    const cTransientShaperPlainCoeffs& getPlainCoeffs() const noexcept { return plain; }
    /** The natural algorithm's current coefficients. */
    const cTransientShaperNaturalCoeffs& getNaturalCoeffs() const noexcept { return nat; }
    /** How many times an algorithm's envelopes were primed from the input history since construction. */
    int getPrimingCount() const noexcept { return primings; }
    /** How many kept samples all primings since construction replayed: the work they did. */
    size_t getReplayedSamples() const noexcept { return replayedSamples; }
    /** Whether a priming or a fade between two gain laws is under way. */
    bool isChanging() const noexcept { return isPriming() || fadeRemaining > 0; }

private:
    /** Where the gain stands between two batches. */
    enum class ePhase : uint8_t
    {
        kUnity,   ///< no law is in use: every gain is 1 (neutral settings)
        kShaping, ///< the law in use shapes alone
        kPriming, ///< a new law primes from the kept input while the gain in use plays on; the fade to it waits
        kFading,  ///< the gain moves from the one in use to the new law's over kFadeSeconds
        /** A priming outlived by its fade: settings taken at once after a disabled batch made the batches
            neutral, so the fade went to unity before the priming ended; the gain is 1 while it runs out. */
        kPrimingAtUnity,
    };
    /** Whose envelopes have followed every sample since they were last reset (both after a reset). */
    enum class eFollowers : uint8_t
    {
        kNone,
        kPlain,
        kNatural,
        kBoth,
    };
    /** What one batch plays. */
    enum class eBatchGain : uint8_t
    {
        kUnity,  ///< gains of 1 (neutral settings, a start that waits for new input, or no channel)
        kInUse,  ///< the gain in use, while the new law still primes
        kNewLaw, ///< the law of the settings taken
    };

    /** Takes the batch's settings when they may take effect (at once when fresh, else while no change is under
        way), starts the fade from a law in use and recomputes the coefficients; returns whether settings were
        taken while audio plays (not in a fresh batch). */
    bool takeSettings(const cTransientShaperFXSettings& settings, bool hasChannels) noexcept;
    /** The neutral test, and the start or the next share of a priming: what this batch plays. */
    eBatchGain chooseBatchGain(bool takenWhilePlaying, bool hasChannels) noexcept;
    /** Delays every channel by its line and makes the side-chain sums of the undelayed and the delayed
        input; returns whether any delayed sample differs from 0, and sets finite to whether all are finite. */
    static bool delayAndSum(std::span<float* const> channels, std::span<cFixedDelayLineBase<float>> lines,
                            float* sumIn, float* sumDelayed, bool& finite) noexcept;
    /** Writes the gains of what the batch plays, faded from the gain in use while a fade runs, and moves the
        phase on; returns false when every gain is 1 and the batch is left as it is. */
    bool writeGains(eBatchGain plays, const float* sumIn, const float* sumDelayed, bool hasChannels) noexcept;
    /** Multiplies every channel by the gains; returns whether every product is finite. */
    bool applyGains(std::span<float* const> channels) noexcept;
    /** The phase at the end of a batch that played unity (or not). */
    void settlePhase(bool unityPlayed) noexcept;
    /** The phase once no priming runs (any more): the fade's while one runs, else the gain that played last. */
    ePhase phaseWithoutPriming() const noexcept;
    bool isPriming() const noexcept { return phase == ePhase::kPriming || phase == ePhase::kPrimingAtUnity; }
    bool follows(bool natural) const noexcept
    {
        return followers == eFollowers::kBoth || followers == (natural ? eFollowers::kNatural : eFollowers::kPlain);
    }
    void startFollowing(bool natural) noexcept;

    void recomputePlain(float a, float s, const cTransientShaperFXSettings& settings) noexcept;
    void recomputeNatural(float a, float s, const cTransientShaperFXSettings& settings) noexcept;
    void recompute(bool natural, float a, float s, const cTransientShaperFXSettings& settings) noexcept;
    void clearSideChain() noexcept;
    float sideChain(float sum) noexcept;
    void sideChainBatch(const float* sums) noexcept;
    void plainEnvelopes(float x) noexcept;
    float naturalEnvelopes(float x) noexcept;
    /** Starts priming the law of the algorithm from the kept input (from its start values, or from
        the envelopes' present state after a change of settings). */
    void beginPriming(bool natural, bool fromStart) noexcept;
    /** Replays at most kPrimingSamplesPerBatch kept samples; returns true once every kept sample is. */
    bool continuePriming() noexcept;
    template <typename Step>
    void replayRun(const float* ring, size_t count, Step step) noexcept;
    void plainGains(float attackDecayEnvTime) noexcept;
    /** Exchanges the law in use (the members) with state. */
    void swapLaw(cTransientShaperLawState& state) noexcept;
    /** Starts a fade from the law in use (unity when the last batch was neutral). */
    void startFade() noexcept;
    /** The gains of the law faded from, for this batch's side-chain sums, into fadeGains. */
    void fadeFromGains(const float* sumIn, const float* sumDelayed) noexcept;
    /** Mixes fadeGains into gains by the fade's progress and advances it. */
    void applyFade() noexcept;
    void keepHistory(const std::array<float, kBatchSize>& in, const std::array<float, kBatchSize>& delayed) noexcept;
    /** Where the next batch of the undelayed ring starts when it has room for the whole batch before it
        wraps (the delayed ring at the same place), else null. */
    float* historyRunIn() noexcept;
    /** Counts a batch written in place at historyRunIn(). */
    void advanceHistory() noexcept;
    static float largestMean(const float* sums, float count) noexcept;
    void naturalGains() noexcept;
    template <bool kSustainShaped, bool kAttackShaped>
    void naturalGainsFor() noexcept;

    float sampleRate = 44100.0f;
    float invSampleRate = 1.0f / 44100.0f;

    // Side chain: one-pole high-pass at 80 Hz, then a peaking lift at 3 kHz.
    cOnePoleCoefficients highPass;
    cBiquadCoeffs peak;
    cShaperSideChainMemory sideChainMemory;

    // The next batch takes its settings at once: after prepare or a disabled batch no gain is in use.
    bool fresh = true;
    // The settings the gain law runs with (NaN before the first batch).
    float lastAttack;
    float lastSustain;
    float lastNatural;
    float lastAttackDecayEnvTime;
    float lastAttackTime;
    float lastSustainTime;
    float lastNatD1;

    cTransientShaperPlainCoeffs plain;
    float a1 = 0.00001f, a2 = 0.00001f, b1 = 0.00001f, b2 = 0.00001f;
    float s1 = 0.00001f, s2 = 0.00001f, t1 = 0.00001f, t2 = 0.00001f;
    float heldGain = 1.0f;

    cTransientShaperNaturalCoeffs nat;
    float e1 = 0.0f, e2 = 0.0f, e3 = 0.0f, e4 = 0.0f;
    float u = 0.001f, v = 0.001f;
    float l1 = 1.0f, l2 = 1.0f;

    std::array<float, kBatchSize> gains{};
    bool gainsAtUnity = false; ///< every gain is 1 (written by the last neutral batch, untouched since)
    float lastGain = 1.0f;
    bool signalPeakWanted = true;
    ePhase phase = ePhase::kUnity; ///< set at the end of every batch and by every start or end of a change

    // The envelopes of an algorithm run only in its own non-neutral batches, and their state holds for
    // the coefficients they ran with. So when audio plays, an algorithm that starts (after neutral
    // batches or the other algorithm) or whose settings change is primed from the recent input: the
    // kept input runs through the side chain and the envelopes with the new settings' coefficients.
    // An algorithm whose envelopes follow the signal starts without priming.
    eFollowers followers = eFollowers::kBoth;
    // While priming: the kept samples not yet replayed run from replayAt up to the ring's write
    // position; replayDone counts those replayed, which settle the side chain for the first
    // replaySettle, then tie the slow followers to the fast ones up to replayTie.
    bool primeNatural = false;
    bool primeFromStart = false;
    size_t replayAt = 0;
    size_t replayRemaining = 0;
    size_t replayDone = 0;
    size_t replaySettle = 0;
    size_t replayTie = 0;
    // The fade from the law in use to a new one: it waits while the new law primes, then runs over
    // fadeLength samples; fadeFrom holds the old law (unused when it fades from unity).
    cTransientShaperLawState fadeFrom;
    bool fadeFromUnity = true;
    int fadeLength = 1;
    int fadeRemaining = 0;
    std::array<float, kBatchSize> fadeGains{};
    // Rings of the recent side-chain inputs: the undelayed channel sum (natural) and the delayed one (plain).
    std::vector<float> historyIn;
    std::vector<float> historyDelayed;
    size_t historyPos = 0;   ///< where the next sample goes
    size_t historyCount = 0; ///< samples written since the last reset, at most the ring's size
    size_t settleSamples = 0; ///< replayed through the side chain only, while its filters settle
    size_t tieSamples = 0;    ///< then, after a start, with slow followers held at the fast ones
    int primings = 0;
    size_t replayedSamples = 0;
    // The kept input was forgotten because the input changed what it carries: a start waits, at unit
    // gain, until settleSamples + tieSamples of the new input are kept, and primes from those.
    bool keptInputForgotten = false;
};

/** Sleep and drain bookkeeping of the shaper's batches: after the input falls silent the delay
    tail still plays for ceil(latency / 64) batches, then the shaper sleeps until signal returns. */
class cTransientShaperFXSilenceState
{
public:
    /** Notes a silent input batch; returns true while the tail still drains (the batch is processed). */
    bool silentBatch(int latencySamples) noexcept;
    /** Notes an input batch with signal; returns true when this wakes the shaper from sleep. */
    bool signalBatch() noexcept;
    /** Whether the shaper sleeps (its output batches are silent and not processed). */
    bool isSleeping() const noexcept { return sleeping; }
    /** Batches of tail left to drain (0 when not draining). */
    int getCountdown() const noexcept { return countdown; }

private:
    bool sleeping = true;
    int countdown = 0;
};
