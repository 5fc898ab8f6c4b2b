// Reads arbitrary bytes as the value of a "SampleSourcePtr" list object,
// which any script can overwrite. Decoding either refuses the bytes or gives
// a token that encodes back to exactly the same bytes; resolving them against
// a registry holding a few published samples either gives no sample or the
// ranges of a sample published to that very list object, whose values are
// read in full (so ASan sees any range outside the sample).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tamber/sampler/SampleSourceHandOver.h"

namespace
{

struct cFuzzRegistry
{
    Model::pStore store = Model::createStore(64);
    Block::cSampleSourceHandOver registry;
    int listA = -1;
    int listB = -1;
    std::vector<std::shared_ptr<const Vantor::cAudioSample>> samples;

    cFuzzRegistry()
    {
        listA = store->create("ASampleSourcePtr", Model::kTypeString);
        listB = store->create("BSampleSourcePtr", Model::kTypeString);
        for (int i = 0; i < 4; ++i)
        {
            const int channels = 1 + (i & 1);
            auto sample = std::make_shared<Vantor::cAudioSample>(
                std::vector<float>(static_cast<size_t>(channels * (5 + i)), 0.25f), channels, 44100, false);
            samples.push_back(sample);
            const auto token = registry.publish(sample, store.get(), (i & 2) ? listB : listA);
            if (i == 3)
                registry.release(token); // a stale token
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static cFuzzRegistry fuzz;
    Block::cSampleSourceListBytes decoded;
    const char* bytes = reinterpret_cast<const char*>(data);
    const int32_t length = static_cast<int32_t>(size > 64 ? 64 : size);
    if (Block::cSampleSourceHandOver::decodeList(bytes, length, decoded) &&
        Block::cSampleSourceHandOver::encodeList(decoded.fToken, decoded.fChannels) != std::string(bytes, size))
        std::abort();

    Block::cSampleSourceList list;
    list.fSize = std::min<int32_t>(length, Block::cSampleSourceList::kBytes + 1);
    std::copy(bytes, bytes + list.fSize, list.fBytes);
    fuzz.registry.acquire(list, fuzz.store.get(), fuzz.listA);
    float sum = 0.0f;
    for (int32_t c = 0; c < list.fChannels; ++c)
        for (const float* p = list.fEntries[2 * c]; p < list.fEntries[2 * c + 1]; ++p)
            sum += *p;
    if (list.fChannels > 0 && sum <= 0.0f)
        std::abort();
    fuzz.registry.unpin(list);
    return 0;
}
