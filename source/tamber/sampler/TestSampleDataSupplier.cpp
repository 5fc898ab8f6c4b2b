#include "tamber/sampler/TestSampleDataSupplier.h"

#include <utility>

namespace Block
{

namespace
{
// Every object starts from its own seed, so two suppliers never play the same noise.
std::atomic<uint32_t> gNextSeed{0x9E3779B9u};
} // namespace

cTestSampleDataSupplier::cTestSampleDataSupplier(std::string name)
    : fName(std::move(name)),
      fNoiseState(gNextSeed.fetch_add(0x6D2B79F5u, std::memory_order_relaxed) | 1u) // xorshift never leaves 0
{
}

int32_t cTestSampleDataSupplier::ReadStereo(int32_t, int32_t count, float* left, float* right)
{
    uint32_t x = fNoiseState.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < count; ++i)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The top 24 bits as a fraction of 2^23 minus 1: exactly representable, uniform in [-1, 1).
        const float value = static_cast<float>(x >> 8) * (1.0f / 8388608.0f) - 1.0f;
        left[i] = value;
        right[i] = value;
    }
    fNoiseState.store(x, std::memory_order_relaxed);
    return count;
}

} // namespace Block
