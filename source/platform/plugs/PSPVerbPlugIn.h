#pragma once
// The reverb plug behind "ambienceVerb", "roomVerb", "hallVerb" and
// "plateVerb": a 100 % wet stereo reverb. Left and right are summed, run
// through the network of the chosen algorithm at an internal rate of at most
// 66150 Hz (high host rates pass half-band resamplers), and two decorrelated
// outputs replace the inputs.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/plugs/AEPlug.h"
#include "platform/plugs/VerbNetwork.h"
#include "platform/plugs/VerbResampler.h"

class PSPVerbPlugIn final : public iAEPlug
{
public:
    /** Its own parameter numbers (the plug interface's index minus one). */
    enum eParameter : int32_t
    {
        kDecay = 0,
        kDamp = 1,
        kDiffusion = 2,
    };
    /** Quiet output samples beyond the network's longest path (see getQuietRunToSkip). */
    static constexpr int32_t kSilentRunLength = 2048;

    /** algorithm 0 ambience, 1 room, 2 hall, 3 plate. Starts suspended with Decay, Damp and Diffusion at 0.5. */
    explicit PSPVerbPlugIn(int32_t algorithm);
    ~PSPVerbPlugIn() override;
    PSPVerbPlugIn(const PSPVerbPlugIn&) = delete;
    PSPVerbPlugIn& operator=(const PSPVerbPlugIn&) = delete;

    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 4; }
    int32_t getNumMeters() override { return 0; }
    /** "Algorithm" 0, "Decay" 1, "Damp" 2, "Diffusion" 3, else -1. */
    int32_t getParamIndex(const std::string& name) override;
    /** Leaves min and max untouched for every index. */
    void getParamRange(int32_t, float&, float&) override {}
    /** The display text of getParameterDisplay (index - 1); true for every index. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    int32_t getLatency() override { return 0; }
    /** Stores the host rate and block size; resumes unless suspended. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Unless suspended, suspends and resumes (the tail is cleared). */
    void reset() override;
    int32_t reservedQuery() override { return 0; }
    /** 0 sets the algorithm to trunc(value) (a change while a tail rings fades the output out over 5 ms, then runs
        the setup; other changes while running run it at once); others go to setParameter. */
    void setParam(int32_t index, float value) noexcept override;
    float getMeter(int32_t) noexcept override { return 0.0f; }
    /** Bypass, silence skipping and the wet reverb in place; any block length, in pieces the network can take. */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;
    void reservedAction() override {}

    /** Runs the network (through the resamplers at high rates) from input to output; both may be the same buffers. */
    virtual void processStereo(float* const* input, float* const* output, int32_t frames) noexcept;
    /** Decay as the seconds the current algorithm decays in with the current Damp ("%.3f"), Damp and Diffusion
        as percent ("%.0f"), else "". */
    virtual void getParameterDisplay(int32_t index, std::string& text, float value);
    /** The leading number of text, clamped to 0..1 (not used by the plug interface). */
    virtual float getParameterFromText(int32_t index, const char* text);
    /** Always 1.0 (not used by the plug interface). */
    virtual float getUnityQuery() { return 1.0f; }
    /** Clamps the value to 0..1, stores it and recomputes what depends on it; indexes above 2 change nothing. */
    virtual void setParameter(int32_t index, float value) noexcept;
    /** Decay, Damp or Diffusion; 0 for other indexes. */
    virtual float getParameter(int32_t index) noexcept;
    /** "Decay", "Damp", "Diffusion"; other indexes leave the text untouched. */
    virtual void getParameterName(int32_t index, std::string& text);
    /** Does nothing. */
    virtual void suspend() noexcept {}
    /** Clears the resamplers, works out the internal rate, designs the filters and runs the network's setup. */
    virtual void resume() noexcept;

    int32_t getAlgorithm() const noexcept { return algorithm; }
    /** The rate the line lengths are made for. */
    float getInternalRate() const noexcept { return context->rate; }
    /** 0 none, 1 by two, 2 by four. */
    int32_t getDecimation() const noexcept { return decimation; }
    bool isSuspended() const noexcept { return suspended; }
    /** Quiet output samples since the last unflagged call or sound, counted up to getQuietRunToSkip. */
    int32_t getSilentRun() const noexcept { return silentRun; }
    /** How long the output must have been quiet before flagged silence is skipped: kSilentRunLength plus the
        network's longest path from input to output in host samples, so that a sound on its way through the
        lines has come out before the network stops. */
    int32_t getQuietRunToSkip() const noexcept { return quietRunToSkip; }
    const cVerbContext& getContext() const noexcept { return *context; }

private:
    /** Feedback gain, damping and diffusion (ambience: damping and output gains) from the parameters. */
    void applyDecay() noexcept;
    void applyDamp() noexcept;
    void applyDiffusion() noexcept;
    /** The setup of the selected algorithm: its network, values, a clear memory and line states, the line table;
        ends a fade. */
    void setup() noexcept;
    void runNetwork(const float* left, const float* right, float* outLeft, float* outRight, int32_t frames) noexcept;

    int32_t algorithm;
    const cVerbNetwork* network = nullptr;
    float decay = 0.5f;
    float damp = 0.5f;
    float diffusion = 0.5f;
    float sizeFactor = 0.0f;
    int32_t decimation = 0;
    float hostRate = 44100.0f;
    int32_t blockSize = 64;
    bool suspended = true;
    int32_t quietRunToSkip = kSilentRunLength;
    int32_t silentRun = kSilentRunLength;
    /** Output frames of an algorithm change's fade still to run (0: none), and the fade's length. */
    int32_t fadeLeft = 0;
    int32_t fadeFrames = 220;
    /** Decimated input pair and network output pair. */
    float scratch[4][cVerbContext::kMaxPiece] = {};
    cVerbResampler resampler;
    std::unique_ptr<cVerbContext> context;
};
