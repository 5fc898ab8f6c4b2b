#pragma once
// Plugs with known parameters, ranges and meters for the chain tests, and a
// maker that hands them out by name and keeps every instance it made so a
// test can look inside after the chain is gone.
//
// A fake plug's audio law: every sample is multiplied by its "level"
// parameter and then added to a running sum of its own, which is also
// written into the sample; so two instances with their own state give
// different results from one shared instance. Bypass leaves the samples.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/plugs/AEPlugChain.h"

namespace PlugTest
{

struct cParamSpec
{
    std::string name;
    float min;
    float max;
};

class cFakePlug : public iAEPlug
{
public:
    cFakePlug(std::string kind, std::vector<cParamSpec> params, int32_t meters, bool stereo)
        : kind(std::move(kind)), params(std::move(params)), values(this->params.size(), 0.0f),
          meterValues(static_cast<size_t>(meters), 0.0f), stereo(stereo)
    {
    }

    bool supportsStereo() override { return stereo; }
    int32_t getNumParams() override { return static_cast<int32_t>(params.size()); }
    int32_t getNumMeters() override { return static_cast<int32_t>(meterValues.size()); }
    int32_t getParamIndex(const std::string& name) override
    {
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].name == name)
                return static_cast<int32_t>(i);
        return -1;
    }
    void getParamRange(int32_t index, float& min, float& max) override
    {
        min = params[static_cast<size_t>(index)].min;
        max = params[static_cast<size_t>(index)].max;
    }
    bool paramToText(int32_t, std::string&, float) override { return false; }
    void prepare(int32_t maxFrames, bool isStereo, float rate) override
    {
        prepared = {maxFrames, isStereo, rate};
        ++prepares;
    }
    void reset() override
    {
        ++resets;
        sum = 0.0f;
    }
    void setParam(int32_t index, float value) noexcept override
    {
        values[static_cast<size_t>(index)] = value;
        ++sets;
    }
    float getMeter(int32_t index) noexcept override { return meterValues[static_cast<size_t>(index)]; }
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override
    {
        ++calls;
        lastBypass = bypass;
        lastLeft = left;
        lastRight = right;
        lastSilentIn = silent;
        if (bypass)
            return;
        if (reportSilence)
        {
            silent = true;
            return;
        }
        const int level = getParamIndex("level");
        const float gain = level >= 0 ? values[static_cast<size_t>(level)] : 1.0f;
        for (float* channel : {left, right})
        {
            for (uint32_t i = 0; i < frames; ++i)
            {
                sum += channel[i] * gain;
                channel[i] = sum;
            }
            if (left == right)
                break;
        }
        silent = false;
    }

    float value(const std::string& name) { return values[static_cast<size_t>(getParamIndex(name))]; }

    struct cPrepared
    {
        int32_t maxFrames = 0;
        bool stereo = false;
        float rate = 0.0f;
    };

    std::string kind;
    std::vector<cParamSpec> params;
    std::vector<float> values;
    std::vector<float> meterValues;
    bool stereo;
    bool reportSilence = false;
    float sum = 0.0f;
    cPrepared prepared;
    int prepares = 0;
    int resets = 0;
    int sets = 0;
    int calls = 0;
    bool lastBypass = false;
    bool lastSilentIn = false;
    float* lastLeft = nullptr;
    float* lastRight = nullptr;
};

/**
 * Makes fakes by name: "fake" (stereo, params level -100..100, freq 20..20000,
 * top 0..5; two meters), "monoFake" (mono-only, same parameters), "hp12"
 * (freq 20..20000, q 0.1..10) and "satLimit" (threshold -30..0, one meter),
 * shaped like the plugs of those names; anything else is unknown.
 */
struct cFakeMaker
{
    std::shared_ptr<std::vector<std::shared_ptr<cFakePlug>>> made =
        std::make_shared<std::vector<std::shared_ptr<cFakePlug>>>();

    tAEPlugCreator creator() const
    {
        auto list = made;
        return [list](const std::string& name) -> pAEPlug {
            const std::vector<cParamSpec> common{{"level", -100.0f, 100.0f}, {"freq", 20.0f, 20000.0f},
                                                 {"top", 0.0f, 5.0f}};
            std::shared_ptr<cFakePlug> plug;
            if (name == "fake")
                plug = std::make_shared<cFakePlug>(name, common, 2, true);
            else if (name == "monoFake")
                plug = std::make_shared<cFakePlug>(name, common, 2, false);
            else if (name == "hp12")
                plug = std::make_shared<cFakePlug>(
                    name, std::vector<cParamSpec>{{"freq", 20.0f, 20000.0f}, {"q", 0.1f, 10.0f}}, 0, true);
            else if (name == "satLimit")
                plug = std::make_shared<cFakePlug>(name, std::vector<cParamSpec>{{"threshold", -30.0f, 0.0f}}, 1,
                                                   true);
            if (plug)
                list->push_back(plug);
            return plug;
        };
    }

    cFakePlug& at(size_t index) const { return *made->at(index); }
};

} // namespace PlugTest
