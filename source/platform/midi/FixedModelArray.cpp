/*
 * Builds the ids of a named float array in the store and records them in the caller's struct. The
 * change count, size and elements are found or created first, because the optional set
 * registration and descriptor are made from those names and ids.
 */
#include "platform/midi/FixedModelArray.h"

#include <cstdint>
#include <cstring>

#include "platform/model/ModelSets.h"

namespace
{

constexpr float kNoDefault = -9876.0f; // set membership without metadata

} // namespace

void createFixedModelArray(cFixedModelArray& record, const Model::pStore& store, const std::string& name, int size,
                           const cFixedModelArrayOptions& options)
{
    record.store = store;
    record.size = size;
    record.changeCountId = findOrCreateParam(store, name.c_str(), 0.0f, options.twin);
    record.sizeId = findOrCreateFloat(store, (name + ".Size").c_str(), 0.0f);
    for (int k = 0; k < size; ++k)
        record.elementIds.push_back(
            findOrCreateFloat(store, (name + "_" + std::to_string(k)).c_str(), options.elementDefault));

    if (options.inSets)
    {
        // The ".Size" object is left out of the sets; just the change count and the elements join.
        Model::registerParam(store, true, options.setName, name, true, kNoDefault);
        for (int k = 0; k < size; ++k)
            Model::registerParam(store, true, options.setName, name + "_" + std::to_string(k), true, kNoDefault);
    }

    if (!options.descriptor)
        return;
    const std::string confName = name + "Conf";
    int confId = store->find(confName.c_str());
    if (confId < 0)
    {
        confId = store->create(confName.c_str(), Model::kTypeString);
        store->setString(confId, "", -1);
    }
    // Rewritten on each call, even when the string exists, so it holds this store's current ids.
    // Two elements give four values, 16 bytes.
    std::vector<int32_t> ids;
    ids.reserve(record.elementIds.size() + 2);
    ids.push_back(-1);
    ids.push_back(record.sizeId);
    ids.insert(ids.end(), record.elementIds.begin(), record.elementIds.end());
    std::string bytes(ids.size() * sizeof(int32_t), '\0');
    std::memcpy(bytes.data(), ids.data(), bytes.size());
    // The length is passed explicitly because small ids contain zero bytes.
    store->setString(confId, bytes.data(), static_cast<int>(bytes.size()));
}
