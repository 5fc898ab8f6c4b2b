// Bitmap, bitmap-buffer and text procedures of the window. Bitmaps go into
// the bitmap table in pairs of cache entries, like fonts: the even entry
// serves single resolution, the odd one double resolution. Nothing is decoded
// when a bitmap is loaded; readers decode on first use through a holder that
// keeps the decoded bitmap alive while they draw or measure.
//
// Bitmap buffers are images the window owns; slot k has the id 1000000 + k,
// and a deleted buffer leaves its slot empty so that ids stay stable.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "imaging/Text.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/TamberGUIBitmap.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace
{
/** An optional "integer" argument at position n: its default when the list is too short to hold it. */
int32_t optionalInt(const LuaBind::LuaValueList& args, size_t n, int32_t missing)
{
    // Positions count from 1 in these procedures, as requireArgument and args[1] show, so a list
    // of size 4 holds arguments 1 to 3 and a request for position 4 gives the default.
    return args.size() > n ? saturatedInt32(args[n].asInteger()) : missing;
}

/** The slot of a bitmap-buffer id, or −1 when the id is outside a table of size slots. */
int64_t bufferSlot(int32_t id, size_t size)
{
    // Subtracting in 64 bits keeps a very negative id from overflowing. With 5 slots, id 1000003
    // gives 3 and id 1000005 gives -1.
    const int64_t k = int64_t(id) - kFirstBitmapBufferId;
    // The sign is tested first because a negative k cast to unsigned would turn into a huge
    // number. An empty slot still yields its index here, so callers have to test the pointer they
    // find there.
    return (k < 0 || uint64_t(k) >= size) ? -1 : k;
}

void verboseTrace(const char* text)
{
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    if (gTraceFlag)
        trace("%s", text);
}
} // namespace

void cLuaGGUIWindow::registerBitmapAndFontProcs()
{
    registerMemberProc("loadFont", &cLuaGGUIWindow::procLoadFont, false);
    registerMemberProc("getTextExtent", &cLuaGGUIWindow::procGetTextExtent, true);
    registerMemberProc("createBitmapBuffer", &cLuaGGUIWindow::procCreateBitmapBuffer, false);
    registerMemberProc("deleteBitmapBuffer", &cLuaGGUIWindow::procDeleteBitmapBuffer, false);
    registerMemberProc("drawToBitmapBuffer", &cLuaGGUIWindow::procDrawToBitmapBuffer, false);
    registerMemberProc("isBitmapBufferValid", &cLuaGGUIWindow::procIsBitmapBufferValid, false);
    registerMemberProc("loadBitmap", &cLuaGGUIWindow::procLoadBitmap, false);
    registerMemberProc("getBitmapSize", &cLuaGGUIWindow::procGetBitmapSize, false);
    registerMemberProc("getBitmapFrameCount", &cLuaGGUIWindow::procGetBitmapFrameCount, false);
    registerMemberProc("createBitmapFromWav", &cLuaGGUIWindow::procCreateBitmapFromWav, false);
    // This one is a plain procedure with a lambda that captures nothing, since the figure does not
    // depend on which window asks.
    registerProc(
        "getPixelDataSize",
        [](const LuaBind::LuaValueList&, LuaBind::LuaValueList& results) { results.emplace_back(double(getPixelDataSize())); },
        false);
}

// Fills the context with pointers into fState and takes no lock itself, so it must not outlive the
// window's state, and whoever reads a table through it needs the matching lock passed along with
// it.
cDrawListContext cLuaGGUIWindow::getDrawListContext(bool bitmapBuffers)
{
    cDrawListContext c;
    c.bitmaps = &fState->fBitmaps;
    c.bitmapBuffers = &fState->fBitmapBuffers;
    c.fonts = &fState->fFonts;
    c.bitmapLock = &fState->fBitmapLock;
    c.fontLock = &fState->fFontLock;
    c.statePointLock = &fState->fStatePointLock;
    c.statePointGrid = &fState->fStatePointGrid;
    c.retina = &fState->fIsRetina;
    // The clip stack and its counter of ignored pushes are switched together. Drawing into a
    // buffer thus keeps its own clip nesting and leaves that of the window as it was.
    c.clipStack = bitmapBuffers ? &fState->fBitmapBufferClipStack : &fState->fClipStack;
    c.clipPushesIgnored = bitmapBuffers ? &fState->fBitmapBufferClipPushesIgnored : &fState->fClipPushesIgnored;
    c.delayReverbGraph = &fState->fDelayReverbGraph;
    c.delayReverbGraphLock = &fState->fDelayReverbGraphLock;
    c.waveFormDrawers = &fState->fWavePointCache;
    c.waveFormDrawersLock = &fState->fWavePointCacheLock;
    c.store = fState->fStore.get();
    return c;
}

// Serves ids from loadBitmap as well as buffer ids, as the size and frame count procedures rely
// on. The lock taken here ends on return. Those callers therefore hold it themselves while they
// use the pointer, which works because the mutex is recursive.
cTamberGUIBitmap* cLuaGGUIWindow::getBitmapBuffer(int32_t id, cUseCachedResourceInScope<cTamberGUIBitmap>& holder)
{
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    return getDrawListContext(false).getBitmapBuffer(id, holder);
}

std::vector<std::shared_ptr<iSharedUserResource>> cLuaGGUIWindow::getBitmaps()
{
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    // The list is copied while the lock is held, so the caller can walk it later without the lock
    // even if the table grows. The entries themselves are shared, not copied.
    return fState->fBitmaps;
}

std::vector<std::shared_ptr<cTamberGUIBitmap>> cLuaGGUIWindow::getBitmapBuffers()
{
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    // Deleted buffers appear as null pointers in the copy, at their own slot, so a caller must
    // test each entry before using it.
    return fState->fBitmapBuffers;
}

void cLuaGGUIWindow::setBitmapBufferLimit(int64_t bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    // A negative limit becomes 0. Lowering the limit frees nothing: it is compared when a buffer
    // is created or remade, and existing buffers stay even if they already exceed it.
    fState->fBitmapBufferLimitBytes = std::max<int64_t>(bytes, 0);
}

int64_t cLuaGGUIWindow::getBitmapBufferLimit()
{
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    return fState->fBitmapBufferLimitBytes;
}

// Returns the even index of a pair, or -1 when neither file is found. The plain file decides the
// first entry if it exists; the second then comes from the "_2x" file, a resize, a doubled panel
// or the first entry itself, in that order.
int32_t cLuaGGUIWindow::loadBitmap(const std::string& domain, const std::string& spec, bool flat)
{
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    std::string name, suffix;
    bool hasResize = false;
    // This first parse also tells whether the spec asks for a resize. The later parses pass
    // nullptr for that and are made for the suffix, which differs between the two resolutions.
    parseBitmapCommandSpec(spec, name, suffix, false, &hasResize, false);

    const pTamberGlobals globals = getTamberGlobals();
    std::string plainFile, retinaFile;
    std::shared_ptr<iSharedUserResource> entry1, entry2;
    if (findBitmapResource(domain.c_str(), name.c_str(), flat, plainFile, false))
    {
        const std::string keyP = globals->makeResourceKey(kUserResourceGUIBitmap, domain.c_str(), plainFile.c_str(),
                                                          flat, "");
        entry1 = globals->getSharedUserResource(keyP + suffix);
        std::string base2;
        if (findBitmapResource(domain.c_str(), name.c_str(), flat, retinaFile, true))
            base2 = globals->makeResourceKey(kUserResourceGUIBitmap, domain.c_str(), retinaFile.c_str(), flat, "");
        else if (hasResize)
            base2 = keyP; // the single-resolution file, resized in its double-resolution form
        else
        {
            // Of these outputs just nineSlice is used; the others are there because
            // parseBitmapName fills them in.
            int32_t frames = 1, border = 0, blendMode = 0;
            bool nineSlice = false, retina = false;
            parseBitmapName(name.c_str(), &frames, &nineSlice, &retina, &border, &blendMode);
            if (nineSlice) // a panel: its double-resolution entry is a doubled copy
                base2 = globals->makeDerivedResourceKey(4, "", keyP);
        }
        // No "_2x" file, no resize and no panel: both halves of the pair share one resource, so a
        // double-resolution reader gets the single-resolution image.
        if (base2.empty())
            entry2 = entry1;
        else
        {
            // Without a resize the suffix from the first parse serves both entries. With one, it
            // has to be rebuilt for double resolution before the key below is put together.
            if (hasResize)
                parseBitmapCommandSpec(spec, name, suffix, true, nullptr, false);
            entry2 = globals->getSharedUserResource(base2 + suffix);
        }
    }
    else if (findBitmapResource(domain.c_str(), name.c_str(), flat, retinaFile, true))
    {
        // Only the "_2x" file: the single-resolution entry is its halved copy.
        const std::string keyR = globals->makeResourceKey(kUserResourceGUIBitmap, domain.c_str(), retinaFile.c_str(),
                                                          flat, "");
        // Both entries use the same file key and differ by suffix alone, so each lookup must
        // directly follow its own parse. Swapping the steps would give both halves the same
        // suffix.
        parseBitmapCommandSpec(spec, name, suffix, false, nullptr, true);
        entry1 = globals->getSharedUserResource(keyR + suffix);
        parseBitmapCommandSpec(spec, name, suffix, true, nullptr, false);
        entry2 = globals->getSharedUserResource(keyR + suffix);
    }
    else
        return -1;

    // Only an even index starts a pair: a match at an odd one would give an id every reader refuses.
    for (size_t k = 0; k + 1 < fState->fBitmaps.size(); k += 2)
        if (fState->fBitmaps[k] == entry1 && fState->fBitmaps[k + 1] == entry2)
            return int32_t(k);
    // Entries are added two at a time, so the size is even here and the new id is too: with 6
    // entries in the table, the pair goes to 6 and 7 and the id is 6.
    const int32_t id = int32_t(fState->fBitmaps.size());
    fState->fBitmaps.push_back(entry1);
    fState->fBitmaps.push_back(entry2);
    return id;
}

void cLuaGGUIWindow::procLoadBitmap(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    requireArgument("loadBitmap", args, 3);
    results.emplace_back(loadBitmap(args[1].asString(), args[2].asString(), args[3].asBoolean()));
}

// Gives the size of one frame. Frames are stacked vertically, so a scaled height of 120 with 4
// frames is reported as 30. An unknown id gives 0 and 0, so the script receives two values either
// way.
void cLuaGGUIWindow::procGetBitmapSize(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    requireArgument("getBitmapSize", args, 1);
    const int32_t id = saturatedInt32(args[1].asInteger());
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    cUseCachedResourceInScope<cTamberGUIBitmap> holder;
    const cTamberGUIBitmap* bitmap = getBitmapBuffer(id, holder);
    if (!bitmap)
    {
        results.emplace_back(0);
        results.emplace_back(0);
        return;
    }
    results.emplace_back(bitmap->image.getScaledWidth());
    // The lower bound of 1 guards the division against a frame count of zero.
    results.emplace_back(bitmap->image.getScaledHeight() / std::max(bitmap->frameCount, 1));
}

void cLuaGGUIWindow::procGetBitmapFrameCount(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    requireArgument("getBitmapFrameCount", args, 1);
    const int32_t id = saturatedInt32(args[1].asInteger());
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    cUseCachedResourceInScope<cTamberGUIBitmap> holder;
    const cTamberGUIBitmap* bitmap = getBitmapBuffer(id, holder);
    // A missing bitmap reports 0 frames, which a script can tell apart from a single-frame bitmap.
    results.emplace_back(bitmap ? bitmap->frameCount : 0);
}

void cLuaGGUIWindow::procCreateBitmapFromWav(const LuaBind::LuaValueList&, LuaBind::LuaValueList& results)
{
    results.emplace_back(-1);
}

// Arguments are width, height, frame count and the id of a buffer to remake. The order matters:
// id, size and total are all checked before the table is touched, so a refused call leaves neither
// a new slot nor a changed buffer.
void cLuaGGUIWindow::procCreateBitmapBuffer(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    requireArgument("createBitmapBuffer", args, 2);
    const int32_t width = saturatedInt32(args[1].asInteger());
    const int32_t height = saturatedInt32(args[2].asInteger());
    // A frame count of zero or less is treated as 1, which also keeps the sign of pixelHeight the
    // same as that of h.
    const int32_t frames = std::max(optionalInt(args, 3, 1), 1);
    const int32_t reuseId = optionalInt(args, 4, -1);

    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    int64_t slot = -1;
    if (reuseId != -1)
    {
        // The id of a deleted buffer is accepted, since its slot still exists; it is filled again
        // further down.
        slot = bufferSlot(reuseId, fState->fBitmapBuffers.size());
        if (reuseId < kFirstBitmapBufferId || slot < 0)
        {
            // The script gets no result in this case, not an error and not -1.
            verboseTrace("procCreateBitmapBuffer, warning Invalid ID");
            return;
        }
    }
    // In 64 bits, and refused before anything changes: an int product could wrap into a small image that
    // later draws ran past.
    const int64_t factor = fState->fIsRetina ? 2 : 1;
    // For example, 300 by 200 with 5 frames at double resolution is 600 by 2000 pixels, or
    // 4,800,000 bytes. Even the largest 32-bit height and frame count, doubled, give a product
    // just under 2^63.
    const int64_t w = int64_t(width) * factor;
    const int64_t h = int64_t(height) * factor;
    const int64_t pixelHeight = h * frames;
    if (w < 0 || h < 0 || !sdImageSizeAllowed(w, pixelHeight))
        TRACED_THROW(std::runtime_error("createBitmapBuffer: bitmap too large"));
    // Every buffer in the table counts against one total, the one being remade excepted.
    int64_t othersBytes = 0;
    for (size_t i = 0; i < fState->fBitmapBuffers.size(); ++i)
        if (fState->fBitmapBuffers[i] && int64_t(i) != slot)
        {
            const sdBitmap& other = fState->fBitmapBuffers[i]->image;
            othersBytes += int64_t(other.getWidth()) * int64_t(other.getHeight()) * 4;
        }
    // Reaching the limit exactly is allowed. The size check above must come first, as it bounds
    // the product computed here.
    if (othersBytes + w * pixelHeight * 4 > fState->fBitmapBufferLimitBytes)
        TRACED_THROW(std::runtime_error("createBitmapBuffer: the window's bitmap buffers would pass their limit of " +
                                        std::to_string(fState->fBitmapBufferLimitBytes >> 20) + " MiB"));

    if (slot < 0)
    {
        fState->fBitmapBuffers.push_back(std::make_shared<cTamberGUIBitmap>());
        slot = int64_t(fState->fBitmapBuffers.size()) - 1;
    }
    else if (!fState->fBitmapBuffers[size_t(slot)])
        fState->fBitmapBuffers[size_t(slot)] = std::make_shared<cTamberGUIBitmap>();
    // A live buffer is changed in place, so anyone who still holds its shared pointer sees the new
    // frame count and size.
    cTamberGUIBitmap& buffer = *fState->fBitmapBuffers[size_t(slot)];
    buffer.frameCount = frames;
    // An image of matching size is kept along with its pixels, so remaking a buffer does not clear
    // it. Going from 4 frames of 30 to 2 frames of 60 keeps the height of 120 and changes just the
    // frame count.
    if (buffer.image.getWidth() != w || buffer.image.getHeight() != pixelHeight)
        buffer.image.create(uint32_t(w), uint32_t(pixelHeight), 1, nullptr, -1, 0);
    if (fState->fIsRetina)
        buffer.image.setScale(2.0f);
    results.emplace_back(double(kFirstBitmapBufferId + slot));
}

// A bad id or a second delete is traced and otherwise ignored. Once its slot is empty, a buffer
// stops counting towards the limit in createBitmapBuffer, even while a holder still keeps its
// pixels.
void cLuaGGUIWindow::procDeleteBitmapBuffer(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    requireArgument("deleteBitmapBuffer", args, 1);
    const int32_t id = saturatedInt32(args[1].asInteger());
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    const int64_t slot = bufferSlot(id, fState->fBitmapBuffers.size());
    if (slot < 0)
        verboseTrace("DeleteBitmapBuffer, warning Invalid ID");
    else if (!fState->fBitmapBuffers[size_t(slot)])
        verboseTrace("DeleteBitmapBuffer, warning tried to delete bitmapbuffer twice");
    else
        fState->fBitmapBuffers[size_t(slot)].reset(); // freed once no holder keeps it
}

// A deleted buffer gives false, while an id outside the table gives no result at all.
void cLuaGGUIWindow::procIsBitmapBufferValid(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    requireArgument("isBitmapBufferValid", args, 1);
    const int32_t id = saturatedInt32(args[1].asInteger());
    std::lock_guard<std::recursive_mutex> lock(fState->fBitmapLock);
    const int64_t slot = bufferSlot(id, fState->fBitmapBuffers.size());
    if (slot < 0)
        verboseTrace("DrawToBitmapBuffer, warning Invalid ID");
    else
        results.emplace_back(fState->fBitmapBuffers[size_t(slot)] != nullptr);
}

void cLuaGGUIWindow::procGetTextExtent(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    requireArgument("getTextExtent", args, 1);
    const std::string& text = args[1].asString();
    int32_t font = optionalInt(args, 2, 0);
    // A script may pass -1 for the default font, which is the one at id 0.
    if (font == -1)
        font = 0;
    const int32_t layout = optionalInt(args, 3, 0);
    const int32_t wrap = optionalInt(args, 4, -1);
    // Wrapping is switched on by the presence of the fourth argument, not its value: passing -1
    // explicitly still sets the flag.
    const int32_t flags = args.size() > 4 ? kTextWrap : 0;

    // Held until the end, so the font table cannot change between the range checks and the
    // measuring.
    std::lock_guard<std::recursive_mutex> lock(fState->fFontLock);
    if (font < 0 || size_t(font) >= fState->fFonts.size())
        TRACED_THROW(std::runtime_error("getTextExtent: no such font " + std::to_string(font)));
    // The index can differ from the id the script gave, because fonts are stored in pairs as well.
    // It therefore gets its own range check below, although the id has already passed one.
    const int32_t index = getPotentialRetinaResource(font, fState->fIsRetina);
    cUseCachedResourceInScope<cTamberGUIFont> holder;
    if (size_t(index) < fState->fFonts.size())
        holder.reset(fState->fFonts[size_t(index)], false);
    // Reached with an empty holder when the index lies past the table or the entry yields no font.
    // The message names the id the script passed, not the index derived from it.
    if (!holder)
        TRACED_THROW(std::runtime_error("getTextExtent: no such font " + std::to_string(font)));
    sdTextExtent extent;
    extent.measure(text.c_str(), holder->font, wrap, -1, flags, layout);
    results.emplace_back(extent.getWidth());
    results.emplace_back(extent.getHeight());
    // Width and height have to be read before the extent is released.
    extent.release();
}
