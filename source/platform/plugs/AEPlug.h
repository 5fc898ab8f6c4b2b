#pragma once
// The interface of one effect algorithm inside a plug chain (a "plug"), and
// the shared pointer a chain holds it by.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

/**
 * One effect algorithm: indexed float parameters with names, ranges and value
 * texts, indexed meters the chain reads back, and one in-place process call.
 * After the chain is built, setParam, reset, process and getMeter are called
 * on the audio thread only; a plug is driven by one thread at a time.
 *
 * The order of the virtual operations is part of the contract: keep it.
 */
class iAEPlug
{
public:
    /** True when one instance processes both channels of a stereo chain; false makes the chain hold one per channel. */
    virtual bool supportsStereo() = 0;
    /** Number of parameters. */
    virtual int32_t getNumParams() = 0;
    /** Number of meters (0 for most plugs). */
    virtual int32_t getNumMeters() = 0;
    /** Index of the parameter named exactly name (case-sensitive), -1 when there is none. */
    virtual int32_t getParamIndex(const std::string& name) = 0;
    /** Writes the range of a valid parameter index, in the parameter's own unit. */
    virtual void getParamRange(int32_t index, float& min, float& max) = 0;
    /** Display text of value for that parameter; false when the plug has none (text untouched). */
    virtual bool paramToText(int32_t index, std::string& text, float value) = 0;
    /** Reserved; 0 in every plug, and nothing relies on it. */
    virtual int32_t getLatency() { return 0; }
    /** Called before processing starts and whenever the block is prepared again. */
    virtual void prepare(int32_t maxFrames, bool stereo, float sampleRate) = 0;
    /** Returns filter memories, envelopes and delay contents to their starting condition. */
    virtual void reset() = 0;
    /** Reserved; 0 in every plug, and nothing relies on it. */
    virtual int32_t reservedQuery() { return 0; }
    /** Sets one parameter in its own unit; it acts from the next process call. */
    virtual void setParam(int32_t index, float value) noexcept = 0;
    /** Current value of one meter. */
    virtual float getMeter(int32_t index) noexcept = 0;
    /**
     * Processes frames samples in place; frames is a multiple of 4 (the chain
     * passes 64). Equal left and right pointers are one channel, processed
     * once. bypass leaves the buffers exactly as they are (smoothing may still
     * advance). silent is in and out: set on entry, the buffers hold silence and
     * work may be skipped; a plug that silences the buffers sets it, one that
     * writes signal clears it.
     */
    virtual void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept = 0;
    /** Reserved; does nothing in every plug. */
    virtual void reservedAction() {}
    virtual ~iAEPlug() = default;
};

/** Whether a parameter value from outside can be used: one that is no finite number (NaN, ±infinity)
    leaves the parameter as it was, as the store's float wraps keep their last finite value. */
inline bool finiteAEPlugParam(float value) noexcept
{
    return std::isfinite(value);
}

/** A finite value held to the range plug gives for index (left as it is when it gives none), as a chain
    holds the values it maps: for levels in decibels, whose exponential would overflow far outside it. */
inline float clampedAEPlugParam(iAEPlug& plug, int32_t index, float value) noexcept
{
    float low = -std::numeric_limits<float>::max();
    float high = std::numeric_limits<float>::max();
    plug.getParamRange(index, low, high);
    return value < low ? low : (value > high ? high : value);
}

/** A chain owns its plugs through these; a plug lives as long as its chain. */
using pAEPlug = std::shared_ptr<iAEPlug>;
