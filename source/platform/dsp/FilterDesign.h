#pragma once
// Second-order filter design shared by the dynamics, effect and sampler code:
// cookbook-style biquads and the Linkwitz-Riley crossover section. Stateless,
// allocation-free and safe on the audio thread; callers run the filters in
// their own loops.

/** Normalised biquad coefficients plus the design terms that a gain update reuses. */
struct cBiquadCoeffs
{
    float b0 = 1.0f; ///< feed-forward, divided by a0
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f; ///< feedback, divided by a0 (a0 itself is 1 after division)
    float a2 = 0.0f;
    float alpha = 0.0f; ///< sin(w0) * 0.5 / Q of the last design
    float cosW0 = 1.0f; ///< cos(w0) of the last design
};

/** Coefficients of a second-order low-pass / high-pass pair splitting at one frequency. */
struct cCrossoverSectionCoeffs
{
    float lowB0 = 0.0f;  ///< low-pass b0 and b2
    float lowB1 = 0.0f;  ///< low-pass b1
    float highB0 = 0.0f; ///< high-pass b0 and b2
    float highB1 = 0.0f; ///< high-pass b1
    float a1 = 0.0f;     ///< feedback shared by both outputs
    float a2 = 0.0f;     ///< feedback shared by both outputs
};

/** Filter kinds understood by biquadDesign and biquadUpdate. */
enum eBiquadType : unsigned
{
    kBiquadLowPass = 0,
    kBiquadBandPass = 1,       ///< constant skirt gain: peak gain equals Q
    kBiquadHighPass = 2,
    kBiquadNotch = 3,
    kBiquadPeakingDb = 4,      ///< gain in decibels
    kBiquadPeakingLinear = 5,  ///< gain as linear amplitude A
    kBiquadLowShelfDb = 6,     ///< gain in decibels
    kBiquadHighShelfDb = 7,    ///< gain in decibels
};

/** Designs a biquad of the given type at frequency/sampleRate (capped at 0.49), Q and gain. */
void biquadDesign(cBiquadCoeffs& coeffs, unsigned type, float normalisedFreq, float q, float gain) noexcept;

/** Recomputes the gain-dependent coefficients from the stored design terms; types 0 to 3 are left alone. */
void biquadUpdate(cBiquadCoeffs& coeffs, unsigned type, float gain) noexcept;

/** Designs the shared coefficients of a Linkwitz-Riley low/high pair at freqHz. */
void crossoverSectionDesign(cCrossoverSectionCoeffs& coeffs, float freqHz, float sampleRate) noexcept;
