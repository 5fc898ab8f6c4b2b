/*
 * Resolves the bitmap ids of draw-list records to drawable bitmaps and hands out contexts over
 * owned resources. An id leads either to the table of loaded bitmaps or to that of bitmap buffers;
 * in both cases the caller's holder keeps the result alive while the returned raw pointer is in
 * use.
 */
#include "tamber/gui/DrawListContext.h"

#include "utilities/Trace.h"

cTamberGUIBitmap* cDrawListContext::getBitmapBuffer(int32_t id,
                                                    cUseCachedResourceInScope<cTamberGUIBitmap>& holder) const
{
    if (id < kFirstBitmapBufferId)
    {
        const int32_t index = getPotentialRetinaResource(id, *retina);
        if (index < 0 || size_t(index) >= bitmaps->size())
            return nullptr;
        holder.reset((*bitmaps)[size_t(index)], false);
        return holder.get();
    }
    // The id is at least kFirstBitmapBufferId here, so the difference is not negative: 1000002
    // gives entry 2.
    const size_t k = size_t(int64_t(id) - kFirstBitmapBufferId);
    if (k >= bitmapBuffers->size())
    {
        if (gTraceFlag)
            trace("eDrawingOpcode_drawBitmapTint, warning: Invalid Bitmap Buffer ID");
        return nullptr;
    }
    const std::shared_ptr<cTamberGUIBitmap>& buffer = (*bitmapBuffers)[k];
    if (!buffer)
    {
        if (gTraceFlag)
            trace("eDrawingOpcode_drawBitmapTint, warning: tried to draw deleted bitmapbuffer");
        return nullptr;
    }
    // Held too, so a buffer deleted while the caller still draws from it stays alive until the holder goes.
    holder.hold(buffer);
    return buffer.get();
}

cDrawListContext cDrawListResources::context()
{
    cDrawListContext c;
    c.bitmaps = &bitmaps;
    c.bitmapBuffers = &bitmapBuffers;
    c.fonts = &fonts;
    c.bitmapLock = &bitmapLock;
    c.fontLock = &fontLock;
    c.statePointLock = &statePointLock;
    c.statePointGrid = &statePointGrid;
    c.retina = &retina;
    c.clipStack = &clipStack;
    c.clipPushesIgnored = &clipPushesIgnored;
    c.delayReverbGraph = &delayReverbGraph;
    c.delayReverbGraphLock = &delayReverbGraphLock;
    c.waveFormDrawers = &waveFormDrawers;
    c.waveFormDrawersLock = &waveFormDrawersLock;
    // The raw pointer is taken at the time of the call: after another store is assigned, a new
    // context is needed.
    c.store = store.get();
    return c;
}
