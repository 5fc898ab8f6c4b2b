/*
 * Folds batches into one running value and pushes it to a model array as a point once enough
 * samples are gathered. init binds the array and picks the mode, setSampleRate turns milliseconds
 * into samples, and process and clearPoints do nothing until a ring is bound. The tick key changes
 * with both, so a reader of the store can see that something moved.
 */
#include "platform/effects/AudioVizHistory.h"

#include <cmath>
#include <string>

void cAudioVizHistory::init(const Block::cCreateArguments& args, int32_t newPointCount, const char* name,
                            int32_t newMode, float newMsPerPoint)
{
    if (newPointCount < 1)
        return;
    mode = newMode;
    runningValue = resetValue();
    gathered = 0;
    store = args.fStore;
    Block::createParam(tick, args, (std::string("AudioVizNonSilenceTick_") + name).c_str(), false, 1.0f);
    msPerPoint = newMsPerPoint;
    pointCount = newPointCount;
    createModelArray(points, store, args.fPrefix + "AudioVizHistory_" + name, pointCount, true, 0.0f);
    enabled = true;
}

void cAudioVizHistory::setSampleRate(float sampleRate) noexcept
{
    const float samples = msPerPoint * sampleRate * 0.001f;
    // The upper bound is the largest float below 2^31, so the cast cannot overflow. A negative,
    // huge or not-a-number length becomes 0, which completes a point on every batch.
    samplesPerPoint = samples >= 0.0f && samples < 2147483520.0f ? static_cast<int32_t>(samples) : 0;
}

void cAudioVizHistory::process(const Block::cAudioBatchBuffer& batch) noexcept
{
    if (!isBound())
        return;
    ++tickCount;
    tick = static_cast<float>(tickCount);

    if (!scanOff)
    {
        float x = runningValue;
        const int32_t channels = batch.fNumChannels < 2 ? batch.fNumChannels : 2;
        for (int32_t i = 0; i < Block::kBatchSize; ++i)
            for (int32_t c = 0; c < channels; ++c)
            {
                const float s = batch.fChannels[c][i];
                if (mode == kModeSignedExtreme)
                {
                    if (std::fabs(s) > std::fabs(x))
                        x = s;
                }
                else if (mode == kModeSmallest)
                {
                    if (std::fabs(s) < std::fabs(x))
                        x = s;
                }
                else
                    x = std::fmax(x, std::fabs(s));
            }
        runningValue = x;
    }

    gathered += Block::kBatchSize;
    if (gathered < samplesPerPoint)
        return;
    float value = runningValue;
    // A value handed in by the owner replaces the scanned one for a single point; 0 means none is
    // waiting.
    if (pendingValue != 0.0f)
    {
        value = pendingValue;
        pendingValue = 0.0f;
    }
    // push brings a cursor that a script moved out of range back to the start.
    points.push(value);
    runningValue = resetValue();
    // The remainder carries over, so points keep their average spacing: with batches of 64 and 100
    // samples per point, 128 gathered leaves 28 for the next point.
    gathered -= samplesPerPoint;
}

void cAudioVizHistory::clearPoints() noexcept
{
    if (!isBound())
        return;
    for (int32_t i = 0; i < pointCount; ++i)
        points.push(0.0f);
    ++tickCount;
    tick = static_cast<float>(tickCount);
}
