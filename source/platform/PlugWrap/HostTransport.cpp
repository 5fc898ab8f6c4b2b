#include "platform/PlugWrap/HostTransport.h"

#include <cmath>

namespace PlugWrap
{

bool cHostTransport::next(const cHostPosition& position, int32_t numSamples, double sampleRate,
                          cTransportUpdate& update) noexcept
{
    // Hosts move these two fields on their own schedule; they alone are no reason to
    // disturb the plug.
    remembered.timeInSeconds = position.timeInSeconds;
    remembered.ppqPositionOfLastBarStart = position.ppqPositionOfLastBarStart;
    if (position == remembered)
        return false;

    bool jumped;
    if (position.isPlaying)
    {
        // A NaN position makes the comparison unordered, which counts as continuous play; a
        // position after one is compared with nothing, so it places the plug anew.
        const bool far = std::fabs(position.ppqPosition - remembered.ppqPosition) > kJumpTolerance;
        const bool afterUnknown = std::isfinite(position.ppqPosition) && !std::isfinite(remembered.ppqPosition);
        jumped = !remembered.isPlaying || far || afterUnknown;
    }
    else
        jumped = position.ppqPosition != remembered.ppqPosition;

    update.tempo = static_cast<float>(position.bpm);
    update.timeSigNumerator = position.timeSigNumerator;
    update.timeSigDenominator = position.timeSigDenominator;
    update.playing = position.isPlaying;
    update.positionQuarterNotes = position.ppqPosition;
    update.jumped = jumped;

    remembered = position;
    if (position.isPlaying && sampleRate > 0.0)
    {
        // A tempo that is no number (or endless) would make the prediction one too, and no later
        // position could be compared with it: the last finite tempo predicts instead.
        if (std::isfinite(position.bpm))
            predictionTempo = position.bpm;
        remembered.ppqPosition += predictionTempo / 60.0 * static_cast<double>(numSamples) / sampleRate;
    }
    return true;
}

} // namespace PlugWrap
