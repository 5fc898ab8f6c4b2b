/*
 * Maps plug names to functions that each construct one kind of plug. Classes built without an
 * argument share one template maker, while families that differ in a constructor number get a
 * small lambda that fixes that number. The table holds makers rather than plugs, so createAEPlug,
 * the way in from outside, can look up a name and run its maker for every request.
 */
#include "platform/plugs/AEPlugRegistry.h"

#include <memory>
#include <unordered_map>

#include "platform/plugs/BiQuadPlug.h"
#include "platform/plugs/DelayPlug.h"
#include "platform/plugs/GainPlug.h"
#include "platform/plugs/LHP6Plug.h"
#include "platform/plugs/MagicDistortion.h"
#include "platform/plugs/ModernCompPlugIn.h"
#include "platform/plugs/PSPVerbPlugIn.h"
#include "platform/plugs/PanWidthPlug.h"
#include "platform/plugs/SaturatingLimiter.h"
#include "platform/plugs/SingleBandDistortion.h"
#include "platform/plugs/TapeSatPlugIn.h"

namespace
{

using tPlugMaker = pAEPlug (*)();

// Gives each class the same plain function signature, so its address fits a tPlugMaker slot; Plug
// must be constructible without arguments and convert to pAEPlug.
template <typename Plug>
pAEPlug make()
{
    return std::make_shared<Plug>();
}

/** Name to maker; built by the first caller (thread-safe local static) and only read afterwards. */
const std::unordered_map<std::string, tPlugMaker>& plugTable()
{
    // Keys must stay unique, because a duplicate is dropped without an error. The lambdas may not
    // capture anything, or they would no longer convert to a function pointer. "hp12", for
    // instance, yields cAEBiQuadPlug(2).
    static const std::unordered_map<std::string, tPlugMaker> table{
        {"gain", &make<cAEGainPlug>},
        {"rzgain", &make<cAERZGainPlug>},
        {"satLimit", &make<cAESaturatingLimiter>},
        {"panWidth", &make<cAEPanWidthPlug>},
        {"lp6", []() -> pAEPlug { return std::make_shared<cAELHP6Plug>(0); }},
        {"hp6", []() -> pAEPlug { return std::make_shared<cAELHP6Plug>(1); }},
        {"lp12", []() -> pAEPlug { return std::make_shared<cAEBiQuadPlug>(0); }},
        {"bp12", []() -> pAEPlug { return std::make_shared<cAEBiQuadPlug>(1); }},
        {"hp12", []() -> pAEPlug { return std::make_shared<cAEBiQuadPlug>(2); }},
        {"notch12", []() -> pAEPlug { return std::make_shared<cAEBiQuadPlug>(3); }},
        {"bpPeak", []() -> pAEPlug { return std::make_shared<cAEBiQuadPlug>(4); }},
        {"lpShelf", []() -> pAEPlug { return std::make_shared<cAEBiQuadPlug>(5); }},
        {"hpShelf", []() -> pAEPlug { return std::make_shared<cAEBiQuadPlug>(6); }},
        {"ambienceVerb", []() -> pAEPlug { return std::make_shared<PSPVerbPlugIn>(0); }},
        {"roomVerb", []() -> pAEPlug { return std::make_shared<PSPVerbPlugIn>(1); }},
        {"hallVerb", []() -> pAEPlug { return std::make_shared<PSPVerbPlugIn>(2); }},
        {"plateVerb", []() -> pAEPlug { return std::make_shared<PSPVerbPlugIn>(3); }},
        {"magicDistort", &make<cAEMagicDistortion>},
        {"distort", &make<cAESingleBandDistortion>},
        {"delay", &make<cAEDelayPlug>},
        {"modernSoftComp", &make<ModernCompPlugIn>},
        {"tapeSat", &make<TapeSatPlugIn>},
    };
    return table;
}

} // namespace

pAEPlug createAEPlug(const std::string& name)
{
    const auto& table = plugTable();
    const auto found = table.find(name);
    // The maker runs anew on each call, so asking twice for "gain" gives two separate instances.
    return found == table.end() ? pAEPlug() : found->second();
}
