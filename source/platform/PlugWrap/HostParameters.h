#pragma once
// How plug parameters become host parameters: continuous ones as floats,
// stepped ones as choices, and the identifiers hosts already saved
// automation under.

#include <cstdint>
#include <string>

namespace PlugWrap
{

/** Parameters with at most this many steps are published as choices; more make a float parameter. */
constexpr int32_t kMaxChoiceSteps = 1000;

/** Whether a parameter of that many steps is published as a choice. */
bool isChoiceParameter(int32_t steps) noexcept;
/** Normalised value of choice j of a parameter with that many steps (0 for a single choice). */
float choiceValue(int32_t choice, int32_t steps) noexcept;
/** Choice nearest to a normalised default: round(default x (steps - 1)), kept within the choices. */
int32_t choiceDefaultIndex(float normalisedDefault, int32_t steps) noexcept;
/** Identifier of a float host parameter: its legacy identifier when it had one, else the name itself. */
std::string floatParameterId(const std::string& name);

} // namespace PlugWrap
