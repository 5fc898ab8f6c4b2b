// Fuzz target for GUI bitmap names and command specs: any text is parsed as a
// name and as a spec, and the spec's commands are applied to a small cached
// bitmap through the cache's post-processor, under a temporary domain tree.
// Arguments are kept small so that each input stays cheap; what a command may
// refuse (an image too large, a key the cache cannot split) is an exception,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "../tamber/resources/DomainRootsFixture.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/TamberGUIBitmap.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/resources/TamberResourcesInstance.h"

namespace
{
struct Harness
{
    cDomainRootsFixture tree;
    pTamberGlobals services;
    std::string baseKey;

    Harness()
    {
        setDefaultDomainRoots(tree.roots);
        registerGUIResourceLoaders();
        // A 6 × 8 two-frame TGA named like a strip.
        std::string tga(18, '\0');
        tga[2] = 2;
        tga[12] = 6;
        tga[14] = 8;
        tga[16] = 32;
        for (int i = 0; i < 6 * 8; ++i)
            tga += std::string{char(i * 5), char(i * 3), char(255 - i), char(200)};
        const std::string app = wStringToUtf8(createIOResourceInstance(tree.roots)->getResourcePath("app", ""));
        std::filesystem::create_directories(app);
        std::ofstream(app + "base__fc2.png", std::ios::binary) << tga;
        services = getTamberGlobals();
        services->setResourceCacheLimit(1 << 20);
        baseKey = services->makeResourceKey(kUserResourceGUIBitmap, "app", "base__fc2.png", true, "");
    }
};

/** Keys whose numbers stay below 100 and whose chains stay short. */
bool cheap(const std::string& key)
{
    size_t digits = 0, commands = 0;
    for (size_t i = 0; i < key.size(); ++i)
    {
        digits = (key[i] >= '0' && key[i] <= '9') ? digits + 1 : 0;
        if (digits > 2)
            return false;
        commands += key.compare(i, 3, "|||") == 0 ? 1 : 0;
    }
    return commands <= 8;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    const std::string text(reinterpret_cast<const char*>(data), size);

    int32_t frames = 1, border = 0, mode = 0;
    bool nineSlice = false, retina = false;
    parseBitmapName(text.c_str(), &frames, &nineSlice, &retina, &border, &mode);
    if (frames < 1 || border < 0 || mode < 0 || mode > 4)
        std::abort();

    std::string name, key;
    bool resized = false;
    const uint8_t choice = size ? data[0] : 0;
    parseBitmapCommandSpec(text, name, key, choice & 1, &resized, choice & 2);
    if (resized != (key.find("|||a") != std::string::npos || key.find("|||b") != std::string::npos))
        std::abort();
    if (key.empty() || !cheap(key))
        return 0;
    try
    {
        const auto result = harness.services->getSharedUserResource(harness.baseKey + key)->acquire(false);
        const auto* bitmap = dynamic_cast<const cTamberGUIBitmap*>(result.get());
        if (!bitmap || bitmap->frameCount != 2)
            std::abort();
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
