/*
 * Designs the all-pass filters the networks share, bounds the block length and maps an algorithm
 * number to its network.
 */
#include "platform/plugs/VerbNetwork.h"

#include <algorithm>
#include <cmath>

namespace
{

struct cFilterDesign
{
    float frequency;
    float q;
};

/** Two input all-passes for the plate's diffusion, then its eight output all-passes. */
constexpr cFilterDesign kFilterDesigns[cVerbContext::kNumFilters] = {
    {1600.0f, 1.2f},      {1603.0f, 1.2f},     {7127.19f, 0.5f},     {6381.352f, 0.5f}, {5656.8545f, 0.5f},
    {5064.883f, 0.5f},    {7162.8257f, 0.5f},  {6349.604f, 0.5f},    {5685.1387f, 0.5f}, {5039.684f, 0.5f}};

} // namespace

void cVerbAllPass::design(float sampleRate) noexcept
{
    rate = sampleRate;
    const float w = 6.2831855f * frequency / rate;
    const float alpha = std::sin(w) / (2.0f * q);
    const float a0 = 1.0f + alpha;
    // Numerator and denominator hold the same coefficients in reverse order, which gives unit gain
    // at every frequency and changes only the phase.
    b0 = a2 = (1.0f - alpha) / a0;
    b1 = a1 = -2.0f * std::cos(w) / a0;
    b2 = 1.0f;
    x1 = x2 = y1 = y2 = 0.0f;
}

cVerbContext::cVerbContext()
{
    for (int32_t i = 0; i < kNumFilters; ++i)
    {
        // The table order fixes each filter's index. The coefficients fit only the current rate,
        // so a new rate needs another design call.
        filters[i].frequency = kFilterDesigns[i].frequency;
        filters[i].q = kFilterDesigns[i].q;
        filters[i].design(rate);
    }
}

void cVerbContext::limitPieces(int32_t shortestLine) noexcept
{
    // A shortest line of 37 gives 36, and 200 gives 64.
    pieceLimit = std::clamp(shortestLine & ~3, 4, kMaxPiece);
}

const cVerbNetwork* findVerbNetwork(int32_t algorithm) noexcept
{
    switch (algorithm)
    {
    case 0:
        return &kAmbienceVerbNetwork;
    case 1:
        return &kRoomVerbNetwork;
    case 2:
        return &kHallVerbNetwork;
    case 3:
        return &kPlateVerbNetwork;
    default:
        // Callers must check for null before using the setup or kernel.
        return nullptr;
    }
}
