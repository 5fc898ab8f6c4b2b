/*
 * Ties one store float to its metadata text and to cached raw and scaled readings. Binding parses
 * the metadata, then creates the float if it is absent; from then on a notification through the
 * handle only marks the caches stale, and the next read fetches and converts the value. Without a
 * handle nothing is kept as valid, so reads go to the store.
 */
#include "platform/model/ModelFloatParam.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "platform/model/ModelSets.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace Model
{

namespace
{
constexpr int kMaxMetaBytes = 511;
}

cFloatParam::~cFloatParam()
{
    detach();
}

void cFloatParam::detach()
{
    // Listeners go first, while handle, store and both ids are still there to name them. After the
    // resets a second call finds nothing to remove, so init can call this on an unbound object.
    if (handle && store)
    {
        if (metaId >= 0)
            store->removeListener(handle, metaId, -1, this);
        if (id >= 0)
            store->removeListener(handle, id, -1, this);
    }
    handle.reset();
    store.reset();
    id = -1;
    metaId = -1;
    rawValid = false;
    scaledValid = false;
}

void cFloatParam::init(const pStore& newStore, const char* name, int newId, const ObserverHandle& newHandle,
                       const std::string& meta, bool newFullParse, bool audioToGui)
{
    detach();
    if (!newStore)
        TRACED_THROW(std::invalid_argument("cFloatParam::init: no store"));
    store = newStore;
    // An id of 0 or more wins over the name. A name the store doesn't know leaves id below 0, and
    // the object is created further down.
    id = newId >= 0 ? newId : (name ? store->find(name) : -1);
    handle = newHandle;
    fullParse = newFullParse;

    const std::string objectName = name ? std::string(name) : (id >= 0 ? store->getName(id) : std::string());
    if (objectName.empty())
        TRACED_THROW(std::invalid_argument("cFloatParam::init: neither a name nor an id"));
    metaId = createStringAttribute(store, objectName.c_str(), "meta", meta.c_str());
    if (handle)
        store->addListener(handle, metaId, -1, this, false);
    // Called directly to parse the text now, since the default value used to create the object and
    // to seed lastFinite comes from it. An id still at -1 differs from metaId, so the call takes
    // the metadata branch.
    objectChanged(metaId, -1);

    if (id < 0)
        id = findOrCreateParam(store, objectName.c_str(), metadata.defaultValue, audioToGui);
    // Seeds what get() returns if the store holds no finite number at the first read; metadata
    // without a default counts as 0.
    lastFinite.reset(metadata.defaultValue != kNoMetaValue ? metadata.defaultValue : 0.0f);
    if (handle)
        store->addListener(handle, id, -1, this, false);
}

void cFloatParam::initSmoothed(const pStore& newStore, const char* name, int newId, const ObserverHandle& newHandle,
                               bool newFullParse, int type, const char* format, float defaultValue, float smoothTime,
                               float smoothSecond, float min, float max, float mid)
{
    metadata.smoothing = std::make_shared<cParamSmoothing>();
    init(newStore, name, newId, newHandle,
         makeSmoothedFloatMeta(type, format, defaultValue, min, max, mid, smoothTime, smoothSecond), newFullParse,
         false);
}

void cFloatParam::objectChanged(int changedId, int)
{
    if (!store)
        return;
    const bool monitored = store->isMonitored(changedId);
    cTraceScope scope(monitored);
    if (changedId != id)
    {
        // One byte more than the copy limit, so the terminator fits even after a full 511-byte
        // copy. An object that is no string, or a failed copy, parses as empty text.
        char text[kMaxMetaBytes + 1];
        const int copied = store->getType(changedId) == kTypeString
                               ? store->copyString(changedId, text, kMaxMetaBytes)
                               : 0;
        text[copied > 0 ? copied : 0] = 0;
        if (monitored)
            scope.enter("cFloatParam::objectChanged: %s: %s", store->getName(changedId), text);
        parseMeta(text, metadata, fullParse);
    }
    else if (monitored)
        scope.enter("cFloatParam::objectChanged: %s: %f", store->getName(changedId),
                    static_cast<double>(store->getFloat(changedId)));
    rawValid = false;
    scaledValid = false;
}

float cFloatParam::get() noexcept
{
    if (rawValid)
        return rawCache;
    if (id < 0)
        return 0.0f;
    // A value that is no finite number stands for the last real one (at first the metadata's default).
    rawCache = lastFinite.take(store->getFloat(id));
    // Without a handle nobody says when the value changes: read it every time.
    rawValid = static_cast<bool>(handle);
    return rawCache;
}

float cFloatParam::getScaled(bool forDisplay) noexcept
{
    // Display readings bypass scaledCache, which holds only results of the main scale and would be
    // wrong for a separate display scale.
    if (forDisplay)
    {
        const float raw = get();
        return metadata.displayScale ? metadata.displayScale->to(raw) : metadata.scale.to(raw);
    }
    if (scaledValid)
        return scaledCache;
    scaledCache = metadata.scale.to(get());
    scaledValid = static_cast<bool>(handle);
    return scaledCache;
}

float cFloatParam::getSmoothed(float rate) noexcept
{
    if (!metadata.smoothing)
        return getScaled(false);
    // Smoothing runs on the raw value and the scale is applied afterwards. Each call advances the
    // smoothing state, so call it once per update; a second call would move the value on again.
    return metadata.scale.to(metadata.smoothing->advance(get(), rate));
}

void cFloatParam::resetSmoothing() noexcept
{
    if (metadata.smoothing)
        metadata.smoothing->follower.reset = true;
}

cFloatParam& cFloatParam::operator=(float value)
{
    if (id >= 0)
    {
        store->setFloat(id, value);
        rawCache = value;
    }
    return *this;
}

} // namespace Model
