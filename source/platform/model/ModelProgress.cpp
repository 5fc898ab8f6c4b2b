/*
 * Turns each progress report into writes to a fixed group of store objects. The constructor finds
 * or creates them once and keeps their ids, so a report looks up a name only when a count has
 * changed. A report updates a range before the position measured against it, then writes the
 * descriptions. The stop checker comes last, so when it throws, the whole report is already in the
 * store.
 */
#include "platform/model/ModelProgress.h"

#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"

namespace Model
{

namespace
{

int bindFloat(const pStore& store, const std::string& name)
{
    createStringAttribute(store, name.c_str(), "meta", makeFloatMeta(0, "%f", 0.0f, 0.0f, 1.0f, 0.5f).c_str());
    return findOrCreateParam(store, name.c_str(), 0.0f, false);
}

int bindString(const pStore& store, const std::string& name)
{
    int id = store->find(name.c_str());
    if (id < 0)
        id = store->create(name.c_str(), kTypeString);
    createFloatAttribute(store, name.c_str(), "AudioToGui", 1.0f);
    return id;
}

float ratio(float part, float whole) noexcept
{
    // A total of 0 or less gives 0, which avoids a division by zero.
    return whole > 0.0f ? part / whole : 0.0f;
}

} // namespace

cProgressHandler::cProgressHandler(const pStore& store, const std::string& prefix, iCheckStop* stopChecker)
    : store(store),
      prefix(prefix),
      itemProgress(bindFloat(store, prefix + "ItemProgress")),
      progress(bindFloat(store, prefix + "Progress")),
      passProgress(bindFloat(store, prefix + "PassProgress")),
      combinedProgress(bindFloat(store, prefix + "CombinedProgress")),
      passDescription(bindString(store, prefix + "PassDescription")),
      itemDescription(bindString(store, prefix + "ItemDescription")),
      stopChecker(stopChecker)
{
}

// The attribute exists since bindFloat, so createStringAttribute only returns its id and the new
// text needs its own setString. The empty optional makes the first report write its range.
void cProgressHandler::updateRange(int id, std::optional<float>& written, float count)
{
    if (written && *written == count)
        return;
    const int metaId = createStringAttribute(store, store->getName(id), "meta", "");
    store->setString(metaId, makeFloatMeta(0, "%f", 0.0f, 0.0f, count, 0.5f).c_str(), -1);
    written = count;
}

void cProgressHandler::setProgress(int64_t index, int64_t count, const std::string& text, int32_t passIndex,
                                   int32_t passCount, const std::string& secondText, float fraction)
{
    const float items = static_cast<float>(count);
    const float passes = static_cast<float>(passCount);
    store->setFloat(itemProgress, fraction);
    updateRange(progress, itemCountWritten, items);
    store->setFloat(progress, ratio(static_cast<float>(index), items));
    updateRange(passProgress, passCountWritten, passes);
    store->setFloat(passProgress, ratio(static_cast<float>(passIndex), passes));
    // Example: index 1 of 4 with fraction 0.5 gives 1.5 / 4 = 0.375; in pass 1 of 2 the total is
    // 1.375 / 2 = 0.6875.
    const float item = ratio(static_cast<float>(index) + fraction, items);
    store->setFloat(combinedProgress, ratio(static_cast<float>(passIndex) + item, passes));
    store->setString(itemDescription, text.c_str(), -1);
    store->setString(passDescription, secondText.c_str(), -1);
    if (stopChecker)
        stopChecker->checkStop();
}

} // namespace Model
