#include "platform/dynamics/MonoToStereoBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "utilities/FiniteValue.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// The leading integer of text as atoi reads it, saturated instead of overflowing.
long long leadingInteger(const char* text)
{
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return end == text ? 0 : value;
}

void scaleChannel(std::span<float, kBatchSize> to, std::span<const float, kBatchSize> from, float factor) noexcept
{
    for (int32_t i = 0; i < kBatchSize; ++i)
        to[static_cast<size_t>(i)] = from[static_cast<size_t>(i)] * factor;
}

} // namespace

int32_t monoToStereoInputChannels(long long requested) noexcept
{
    return requested == 1 ? 1 : 2;
}

cMonoToStereoBlock::cMonoToStereoBlock(const cCreateArguments& args) : abcBlock(args), fStore(args.fStore)
{
    parseArgument(args.fArgument);
    fPortManager->registerPort(&fInputSlot, "inMono", 0, fInputChannels);
    fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fOutputChannels);
}

void cMonoToStereoBlock::parseArgument(const std::string& text)
{
    if (text.empty())
        return;
    std::string rest = text;
    if (text[0] == '#')
    {
        if (text.size() > 1 && text[1] == 'i')
            fInputCountKeyId = fStore->find("NumInChannels");
        else
            fInputChannels = monoToStereoInputChannels(leadingInteger(text.c_str() + 1));
        // The gains follow the two prefix characters directly; "#" alone has none to skip and throws.
        rest = text.substr(2);
    }
    if (rest.empty())
        return;

    const std::vector<std::string> items = splitString(rest, ",");
    for (size_t c = 0; c < std::min<size_t>(items.size(), 2); ++c)
    {
        const std::string& item = items[c];
        if (!item.empty() && item[0] >= '0' && item[0] <= '9')
            fGains[c] = static_cast<float>(parseLeadingDoubleC(item.c_str()));
        else
            fGainKeyIds[c] = fStore->find(item.c_str());
    }
}

void cMonoToStereoBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    for (cControlRamp& ramp : fRamps)
    {
        ramp.setLength(cControlRamp::kControlSeconds, sampleRate);
        ramp.restart();
    }
    if (fInputCountKeyId < 0)
        return;
    const float value = fStore->getFloat(fInputCountKeyId);
    // Truncated toward zero: only 1 … <2 is mono; 0, negatives, NaN and more than two give a stereo input.
    fInputChannels = value >= 1.0f && value < 2.0f ? 1 : 2;
}

void cMonoToStereoBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    // The input is pulled into the first channels of the caller's own view of its buffer.
    const int32_t callerChannels = batch.fNumChannels;
    const int32_t room = batch.fChannels ? callerChannels : 0;
    const int32_t inputs = std::min(fInputChannels, room);
    batch.fNumChannels = inputs;
    fInput.pull(batch);
    batch.fNumChannels = callerChannels;
    if (batch.fGain == 0.0f || room < fOutputChannels)
        return; // silent, or a consumer narrower than "out" that takes the input as it is

    for (size_t c = 0; c < 2; ++c)
        if (fGainKeyIds[c] >= 0)
            fGains[c] = finiteOr(fStore->getFloat(fGainKeyIds[c]), fGains[c]); // NaN or inf keeps the last gain
    for (size_t c = 0; c < 2; ++c)
        fRamps[c].setTarget(fGains[c]);
    if (fRamps[0].isRamping() || fRamps[1].isRamping())
    {
        rampGains(batch, inputs);
        return;
    }

    if (fGains[0] == fGains[1])
    {
        if (inputs == 1)
            std::ranges::copy(batch.channel(0), batch.channel(1).begin());
        batch.fGain *= fGains[0];
        return;
    }

    const float flag = batch.fGain;
    if (inputs == 1)
    {
        // The right side is made from the untouched input before the left one is scaled in place.
        const float right = flag * fGains[1];
        if (right == 1.0f)
            std::ranges::copy(batch.channel(0), batch.channel(1).begin());
        else
            scaleChannel(batch.channel(1), batch.channel(0), right);
        const float left = flag * fGains[0];
        if (left != 1.0f)
            scaleChannel(batch.channel(0), batch.channel(0), left);
    }
    else
    {
        for (int32_t c = 0; c < 2; ++c)
        {
            const float factor = flag * fGains[static_cast<size_t>(c)];
            if (factor != 1.0f)
                scaleChannel(batch.channel(c), batch.channel(c), factor);
        }
    }
    batch.fGain = 1.0f;
}

void cMonoToStereoBlock::rampGains(cAudioBatchBuffer& batch, int32_t inputs) noexcept
{
    const float flag = batch.fGain;
    float* const left = batch.fChannels[0];
    float* const right = batch.fChannels[1];
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float x0 = left[i];
        const float x1 = inputs == 1 ? x0 : right[i];
        left[i] = x0 * flag * fRamps[0].next();
        right[i] = x1 * flag * fRamps[1].next();
    }
    batch.fGain = 1.0f;
}

void cMonoToStereoBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cMonoToStereoBlock::drive(int32_t) noexcept {}

void cMonoToStereoBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    if (fOutput)
        fOutput->wakeConsumer(timeStamp);
}

pBlock createMonoToStereoBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createMonoToStereoBlock(const Block::cCreateArguments &)");
    return std::make_shared<cMonoToStereoBlock>(args);
}

} // namespace Block
