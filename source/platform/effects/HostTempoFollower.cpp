#include "platform/effects/HostTempoFollower.h"

#include <cmath>

namespace
{

// A host position this far from the clock (in bars) makes the clock jump to it.
constexpr double kResyncDistance = 0.025;
// Quarter notes per minute to bars per second.
constexpr double kBarsPerSecondPerBpm = 0.004166666666666667;

} // namespace

cHostTempoFollower::cHostTempoFollower(const Model::pStore& store) : store(store)
{
    if (store)
    {
        tempoId = store->find("HostTempo");
        beatId = store->find("HostPositionBeat");
        fractionId = store->find("HostPositionFrac");
    }
}

float cHostTempoFollower::read(int id) const noexcept
{
    // The store throws on an unknown id, which the audio path cannot afford.
    return id >= 0 ? store->getFloat(id) : 0.0f;
}

double cHostTempoFollower::advance(int32_t frames) noexcept
{
    const double hostPosition =
        (static_cast<double>(read(beatId)) + static_cast<double>(read(fractionId))) * 0.25;
    // A position that is no number is passed over: the clock runs on and resyncs once a real one returns.
    if (std::isfinite(hostPosition) && !(hostPosition == lastHostPosition))
    {
        // Only a moving host can pull the clock: a standing transport leaves it running.
        if (std::fabs(hostPosition - runningPosition) >= kResyncDistance)
            runningPosition = hostPosition;
        lastHostPosition = hostPosition;
    }
    const double result = runningPosition;
    // A tempo that is no number, or not above 0, is passed over: the clock keeps the last real one.
    const double tempo = static_cast<double>(read(tempoId));
    if (tempoId < 0)
        rate = 0.0;
    else if (std::isfinite(tempo) && tempo > 0.0)
        rate = tempo * kBarsPerSecondPerBpm;
    runningPosition += static_cast<double>(frames) * secondsPerFrame * rate;
    return result;
}
