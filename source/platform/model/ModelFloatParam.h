#pragma once
// A float parameter bound once to its store object: it keeps the parsed
// metadata of the object's ".meta" attribute (re-parsed when that text
// changes), caches the raw and scaled values until a change notification
// arrives through its observer handle, and smooths the value per update when
// it was made with smoothing. Owned and used by one thread, normally the one
// that drains its queued handle.

#include <string>

#include "platform/model/Model.h"
#include "platform/model/ModelParamMeta.h"
#include "utilities/FiniteValue.h"

namespace Model
{

class cFloatParam : public iObserver
{
public:
    cFloatParam() = default;
    /** Removes its listeners. */
    ~cFloatParam() override;

    /** Binds to object id (or name when id is -1), creating the object and its meta attribute when absent. */
    void init(const pStore& store, const char* name, int id, const ObserverHandle& handle, const std::string& meta,
              bool fullParse, bool audioToGui);
    /** Binds with a new smoothing state and metadata text built from the given scale and times. */
    void initSmoothed(const pStore& store, const char* name, int id, const ObserverHandle& handle, bool fullParse,
                      int type, const char* format, float defaultValue, float smoothTime, float smoothSecond,
                      float min, float max, float mid);

    /** The raw (normalised) value; 0 when unbound; the last finite one (at first the default) while the store
        holds NaN or infinity. */
    float get() noexcept;
    /** The raw value through the metadata's scale (the display scale when forDisplay and there is one). */
    float getScaled(bool forDisplay) noexcept;
    /** The scaled value of the raw value smoothed one update at rate updates per second. */
    float getSmoothed(float rate) noexcept;
    /** Makes the next getSmoothed jump to the target (nothing without smoothing). */
    void resetSmoothing() noexcept;
    /** Writes the raw value to the store and the raw cache. */
    cFloatParam& operator=(float value);
    /** Forgets both cached values, so the next read takes the store's value now. */
    void markStale() noexcept
    {
        rawValid = false;
        scaledValid = false;
    }

    /** Re-parses the metadata when the meta attribute changed; marks the caches stale. */
    void objectChanged(int id, int userId) override;

    /** The bound object's id, -1 when unbound. */
    int getId() const noexcept { return id; }
    /** The parsed metadata. */
    const cMetaData& getMetaData() const noexcept { return metadata; }

    cFloatParam(const cFloatParam&) = delete;
    cFloatParam& operator=(const cFloatParam&) = delete;

private:
    /** Removes the listeners and forgets handle, store and id. */
    void detach();

    ObserverHandle handle;
    cMetaData metadata;
    pStore store;
    int id = -1;
    int metaId = -1;
    bool rawValid = false;
    bool scaledValid = false;
    bool fullParse = false;
    float rawCache = 0.0f;
    float scaledCache = 0.0f;
    cLastFinite lastFinite;
};

} // namespace Model
