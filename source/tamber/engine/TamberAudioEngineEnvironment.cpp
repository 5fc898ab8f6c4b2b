/*
 * Answers the engine's questions from one shared services object, asking it again on each call and
 * keeping no answer here. The boot script and the bus layout reader share one helper that turns a
 * named app resource into a record. The factory settles which services object is used and throws
 * when there is none, so the methods dereference the pointer unchecked.
 */
#include "tamber/engine/TamberAudioEngineEnvironment.h"

#include <stdexcept>

#include "utilities/Exceptions.h"

namespace
{

/** An app resource's text and full path as a {text, chunk name} record, empty when it does not exist. */
template <typename tResult>
std::optional<tResult> readAppText(iTamberGlobals& globals, const char* name)
{
    // A resource that exists but holds no text still gives a record; only a missing one gives
    // nullopt.
    if (!globals.resourceExists("app", name, true))
        return std::nullopt;
    std::string text;
    globals.getTextResource("app", name, true, text, false);
    return tResult{std::move(text), globals.getFullPath("app", name, true)};
}

class cGlobalsAudioEngineEnvironment final : public iAudioEngineEnvironment
{
public:
    explicit cGlobalsAudioEngineEnvironment(pTamberGlobals globals) : fGlobals(std::move(globals)) {}

    std::optional<cAudioBootScript> readBootScript() override
    {
        return readAppText<cAudioBootScript>(*fGlobals, kAudioBootResourceName);
    }

    pBusLayoutList getBusLayouts() override { return readBusLayouts(makeGlobalsBusLayoutReader(fGlobals)); }

    bool shouldWaitForLoadingData() override
    {
        return fGlobals->resourceExists("user", kWaitForLoadingDataMarker, false);
    }

    pTamberGlobals getGlobals() override { return fGlobals; }

private:
    pTamberGlobals fGlobals;
};

} // namespace

pAudioEngineEnvironment createGlobalsAudioEngineEnvironment(const pTamberGlobals& globals)
{
    pTamberGlobals services = globals ? globals : getTamberGlobals();
    if (!services)
        TRACED_THROW(std::runtime_error("createGlobalsAudioEngineEnvironment: no services object"));
    return std::make_shared<cGlobalsAudioEngineEnvironment>(std::move(services));
}

tBusLayoutReader makeGlobalsBusLayoutReader(const pTamberGlobals& globals)
{
    // The captured copy keeps the services alive as long as the reader; globals must not be null.
    return [globals]() -> std::optional<cBusLayoutScript> {
        return readAppText<cBusLayoutScript>(*globals, kBusLayoutResourceName);
    };
}
