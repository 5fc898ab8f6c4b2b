// Font procedures and the lookup of a bitmap or font name in its domain.
// Fonts go into the font table in pairs: the even entry serves single
// resolution, the odd one double resolution (the "_2x" file when there is
// one, else the same entry again).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/globals/TamberGlobalsUserResources.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"

bool cLuaGGUIWindow::findBitmapResource(const char* domain, const char* name, bool flat, std::string& found,
                                        bool retina)
{
    std::string base = name ? name : "";
    if (base.size() >= 5 && base[base.size() - 4] == '.')
        base.resize(base.size() - 4);
    static const char* const kPlain[] = {".png", ".jpg", ".tga"};
    static const char* const kRetina[] = {"_2x.png", "_2x.jpg", "_2x.tga"};
    const pTamberGlobals globals = getTamberGlobals();
    for (const char* suffix : retina ? kRetina : kPlain)
    {
        found = base + suffix;
        if (globals->resourceExists(domain, found.c_str(), flat))
            return true;
    }
    return false;
}

int32_t cLuaGGUIWindow::loadFont(const std::string& domain, const std::string& name, bool flat)
{
    std::lock_guard<std::recursive_mutex> lock(fState->fFontLock);
    std::string plain;
    if (!findBitmapResource(domain.c_str(), name.c_str(), flat, plain, false))
        return -1;
    const pTamberGlobals globals = getTamberGlobals();
    const std::shared_ptr<iSharedUserResource> single =
        globals->getUserResource(kUserResourceGUIFont, domain.c_str(), plain.c_str(), flat, "");
    std::string doubled;
    std::shared_ptr<iSharedUserResource> retina = single;
    if (findBitmapResource(domain.c_str(), name.c_str(), flat, doubled, true))
        retina = globals->getUserResource(kUserResourceGUIFont, domain.c_str(), doubled.c_str(), flat, "");
    // A font loaded again keeps its id, as a bitmap does; only an even index starts a pair.
    for (size_t k = 0; k + 1 < fState->fFonts.size(); k += 2)
        if (fState->fFonts[k] == single && fState->fFonts[k + 1] == retina)
            return static_cast<int32_t>(k);
    const int32_t id = static_cast<int32_t>(fState->fFonts.size());
    fState->fFonts.push_back(single);
    fState->fFonts.push_back(retina);
    return id;
}

void cLuaGGUIWindow::procLoadFont(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    requireArgument("loadFont", args, 3);
    results.emplace_back(loadFont(args[1].asString(), args[2].asString(), args[3].asBoolean()));
}
