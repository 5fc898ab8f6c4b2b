/*
 * Converts between choice numbers and evenly spaced normalised values, and gives renamed float
 * parameters the identifiers that saved automation refers to.
 */
#include "platform/PlugWrap/HostParameters.h"

#include <cmath>

namespace PlugWrap
{

bool isChoiceParameter(int32_t steps) noexcept
{
    return steps <= kMaxChoiceSteps;
}

float choiceValue(int32_t choice, int32_t steps) noexcept
{
    if (steps <= 1)
        return 0.0f;
    return static_cast<float>(choice) / static_cast<float>(steps - 1);
}

int32_t choiceDefaultIndex(float normalisedDefault, int32_t steps) noexcept
{
    // The negated comparison also catches NaN, which therefore gives choice 0.
    if (steps <= 1 || !(normalisedDefault > 0.0f))
        return 0;
    if (normalisedDefault >= 1.0f)
        return steps - 1;
    // With 5 steps, a default of 0.6 gives 0.6 x 4 = 2.4, so choice 2.
    return static_cast<int32_t>(std::lround(static_cast<double>(normalisedDefault) * (steps - 1)));
}

std::string floatParameterId(const std::string& name)
{
    // Parameters renamed after hosts had saved automation under the old names.
    if (name == "S7 FLEX1 Cut Lo")
        return "S7 KICK1 Cut Lo";
    if (name == "S7 FLEX1 Cut Hi")
        return "S7 KICK1 Cut Hi";
    return name;
}

} // namespace PlugWrap
