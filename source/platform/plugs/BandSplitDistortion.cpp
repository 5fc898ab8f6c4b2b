/*
 * Stores parameter values by index and raises dirty only when a stored value really changes.
 * Names, ranges and text formats sit in tables that share one index order, which the field list in
 * setParam follows too. describedParams limits which indexes report a range or a text, but not
 * which ones setParam accepts.
 */
#include "platform/plugs/BandSplitDistortion.h"

#include "platform/plugs/PlugParamLookup.h"
#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"

namespace
{

struct cParam
{
    float min;
    float max;
    const char* format; // nullptr: the value has no text of its own
};

// Sorted byte-wise: the lookup bisects.
constexpr const char* kNames[10] = {"amount", "distDB",  "distLP",   "highFreq", "lowFreq",
                                    "mix",    "passDB",  "refLevel", "shape",    "useLegacyBehaviour"};
// Rows must match kNames position by position: "distLP" is found at 2 and so gets 20 to 20000.
// Inserting a name shifts the later indexes, including the literal 8 and 9 in setParam.
constexpr cParam kParams[10] = {
    {0.0f, 100.0f, "%.0f"},     {-100.0f, 100.0f, "%.2f"}, {20.0f, 20000.0f, "%.0f"}, {20.0f, 20000.0f, "%.0f"},
    {20.0f, 20000.0f, "%.0f"},  {0.0f, 100.0f, "%.0f"},    {-100.0f, 100.0f, "%.2f"}, {-100.0f, 100.0f, "%.2f"},
    {0.0f, 3.0f, nullptr},      {0.0f, 1.0f, nullptr}};

} // namespace

abcBandSplitDistortion::abcBandSplitDistortion(int32_t shape, int32_t describedParams, bool keepsLegacyFlag) noexcept
    : shape(shape), describedParams(describedParams), keepsLegacyFlag(keepsLegacyFlag)
{
}

int32_t abcBandSplitDistortion::getParamIndex(const std::string& name)
{
    return findSortedParamName(kNames, name);
}

// Callers should preset min and max, since an undescribed index leaves them as they were.
void abcBandSplitDistortion::getParamRange(int32_t index, float& min, float& max)
{
    if (index < 0 || index >= describedParams)
        return;
    min = kParams[index].min;
    max = kParams[index].max;
}

bool abcBandSplitDistortion::paramToText(int32_t index, std::string& text, float value)
{
    if (index < 0 || index >= describedParams || kParams[index].format == nullptr)
        return false;
    text = formatDoubleC(kParams[index].format, value);
    return true;
}

void abcBandSplitDistortion::setParam(int32_t index, float value) noexcept
{
    // (A shape that is no number selects none, and the audio passes.)
    if (index == 8)
    {
        // Compared after truncation, so moving from 2.1 to 2.9 stays at shape 2 and marks nothing
        // stale.
        const int32_t next = truncatedInt32Or(value, INT32_MIN);
        if (next != shape)
        {
            shape = next;
            dirty = true;
        }
        return;
    }
    if (index == 9 && !keepsLegacyFlag)
        return;
    // Slot 8 is null because the shape is an integer and has already returned above.
    float* const fields[10] = {&amount, &distDB, &distLP, &highFreq, &lowFreq,
                               &mix,    &passDB, &refLevel, nullptr, &useLegacyBehaviour};
    if (index < 0 || index >= 10)
        return;
    if (!finiteAEPlugParam(value))
        return;
    // Clamping comes before the comparison, so a request that clamps to the stored value leaves
    // dirty alone.
    value = clampedAEPlugParam(*this, index, value);
    float& field = *fields[index];
    if (field != value)
    {
        field = value;
        dirty = true;
    }
}
