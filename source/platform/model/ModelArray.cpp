#include "platform/model/ModelArray.h"

#include <cstdint>
#include <cstring>

#include "platform/model/ModelSets.h"

void cModelArray::push(float value) const noexcept
{
    if (size <= 0 || !store || elementIds.size() != static_cast<size_t>(size))
        return;
    // The position is a float any writer may have set: anything outside 0 … size-1 restarts at 0.
    const float position = store->getFloat(baseId);
    int next = 0;
    if (position >= 0.0f && position < static_cast<float>(size))
        next = (static_cast<int>(position) + 1) % size;
    store->setFloat(elementIds[static_cast<size_t>(next)], value);
    store->setFloat(baseId, static_cast<float>(next));
}

void createModelArray(cModelArray& record, const Model::pStore& store, const std::string& baseName, int length,
                      bool withConf, float elementDefault)
{
    record.store = store;
    record.size = length;
    record.baseId = findOrCreateParam(store, baseName.c_str(), 0.0f, true);
    record.sizeMaxId = findOrCreateFloat(store, (baseName + ".SizeMax").c_str(), static_cast<float>(length));
    record.sizeId = findOrCreateFloat(store, (baseName + ".Size").c_str(), static_cast<float>(length));
    // Made again under its name with another length (a graph swapped in with other arguments), the array is
    // read by its new length: the old one would show readers elements nobody writes any more, or hide some.
    store->setFloat(record.sizeMaxId, static_cast<float>(length));
    store->setFloat(record.sizeId, static_cast<float>(length));

    for (int k = 1; k <= length; ++k)
        record.elementIds.push_back(
            findOrCreateFloat(store, (baseName + "_" + std::to_string(k)).c_str(), elementDefault));

    if (!withConf)
        return;
    const std::string confName = baseName + "Conf";
    int confId = store->find(confName.c_str());
    if (confId < 0)
    {
        confId = store->create(confName.c_str(), Model::kTypeString);
        store->setString(confId, "", -1);
    }
    std::vector<int32_t> ids;
    ids.reserve(record.elementIds.size() + 3);
    ids.push_back(record.sizeMaxId);
    ids.push_back(record.sizeId);
    ids.push_back(record.baseId);
    ids.insert(ids.end(), record.elementIds.begin(), record.elementIds.end());
    std::string bytes(ids.size() * sizeof(int32_t), '\0');
    std::memcpy(bytes.data(), ids.data(), bytes.size());
    store->setString(confId, bytes.data(), static_cast<int>(bytes.size()));
}
