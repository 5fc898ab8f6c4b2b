// Interprets arbitrary draw lists onto a 64 × 64 bitmap through a context with
// one bitmap (four frames), one bitmap buffer, the built-in font, a waveform
// record, the delay-reverb graph and a store. Any opcode, field, text and
// length may come: the walk must stay inside the list's storage, the tables,
// the strings, the store data and the bitmaps, and end.
//
// Input: one byte of flags (bit 0 retina entries, bit 1 no spare floats behind
// the list, bits 2-3 the number of texts, bit 4 store data on a 32 × 32
// bitmap), each text as a length byte and its bytes; with bit 4, the four
// store byte strings (ids 2 to 5), each as a length byte n and 4 n bytes, and
// the eight store floats (ids 6 to 13) as four bytes each; then the floats: a
// tag byte below 200 is followed by an int16 read as value / 16 (so opcodes,
// ids and coordinates are easy to reach), any other tag by the four bytes of a
// float (NaN and infinities included).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "platform/model/Model.h"
#include "tamber/gui/DrawListInterpreter.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"

#include "FuzzByteReader.h"

namespace
{
class cFixedResource : public iSharedUserResource
{
public:
    explicit cFixedResource(std::shared_ptr<iUserResourceBase> object) : object(std::move(object)) {}
    std::shared_ptr<iUserResourceBase> acquire(bool) override { return object; }
    void unload() override {}
    const char* getKey() override { return "fuzz"; }

private:
    std::shared_ptr<iUserResourceBase> object;
};

cDrawListResources& resources()
{
    static cDrawListResources* made = [] {
        auto* r = new cDrawListResources;
        auto frames = std::make_shared<cTamberGUIBitmap>();
        frames->image.create(8, 32, 0, nullptr, -1, 0);
        for (int i = 0; i < 8 * 32; ++i)
            frames->image.getPixels()[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
        frames->frameCount = 4;
        frames->border = 1;
        frames->blendMode = 2;
        auto single = std::make_shared<cFixedResource>(frames);
        r->bitmaps = {single, single};
        auto buffer = std::make_shared<cTamberGUIBitmap>();
        buffer->image.create(16, 16, 0, nullptr, -1, 0);
        buffer->nineSlice = 1;
        r->bitmapBuffers = {buffer, nullptr};
        auto font = std::make_shared<cTamberGUIFont>();
        font->font.createBuiltIn(0);
        auto fontEntry = std::make_shared<cFixedResource>(font);
        r->fonts = {fontEntry, fontEntry};
        cWaveFormDrawer wave;
        wave.channels = 2;
        wave.frames = 100;
        for (int i = 0; i < 200; ++i)
            wave.samples.push_back(float((i * 37) % 200) / 100.0f - 1.0f);
        buildWaveformLevels(wave);
        r->waveFormDrawers[1] = wave;
        // Ids 0 and 1 are the store's own objects; the byte strings and floats follow.
        r->store = Model::createStore(64);
        for (int k = 0; k < 4; ++k)
            r->store->create(("bytes" + std::to_string(k)).c_str(), Model::kTypeString);
        for (int k = 0; k < 8; ++k)
            r->store->create(("float" + std::to_string(k)).c_str(), Model::kTypeFloat);
        return r;
    }();
    return *made;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cFuzzByteReader in{data, size};
    const uint8_t flags = in.byte();
    std::vector<std::string> strings;
    for (int k = 0; k < ((flags >> 2) & 3); ++k)
    {
        std::string text;
        for (uint8_t n = in.byte(); n > 0 && !in.empty(); --n)
            text += char(in.byte());
        strings.push_back(text);
    }
    cDrawListResources& r = resources();
    const bool storeData = (flags & 16) != 0;
    if (storeData)
    {
        for (int k = 0; k < 4; ++k)
        {
            std::string bytes;
            for (size_t n = size_t(in.byte()) * 4; n > 0 && !in.empty(); --n)
                bytes += char(in.byte());
            r.store->setString(2 + k, bytes.data(), int(bytes.size()));
        }
        for (int k = 0; k < 8; ++k)
            r.store->setFloat(6 + k, in.anyFloat());
    }
    std::vector<float> floats;
    while (!in.empty() && floats.size() < 4096)
    {
        const uint8_t tag = in.byte();
        if (tag < 200)
            floats.push_back(float(int16_t(uint16_t(in.byte()) | uint16_t(in.byte()) << 8)) / 16.0f);
        else
            floats.push_back(in.anyFloat());
    }
    const int32_t count = int32_t(floats.size());
    if (!(flags & 2))
        floats.resize(floats.size() + 20, 0.0f);

    r.retina = (flags & 1) != 0;
    r.clipStack.clear();
    r.clipPushesIgnored = 0;
    sdBitmap bitmap;
    const uint32_t side = storeData ? 32 : 64;
    bitmap.create(side, side, 0, nullptr, -1, 0);
    try
    {
        drawFromFloatSpec(r.context(), bitmap, count, floats, strings);
    }
    catch (const std::exception&)
    {
        // Refused opcodes, fonts, ids and lengths end the walk; that is all they may do.
    }
    return 0;
}
