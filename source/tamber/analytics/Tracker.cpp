/*
 * Builds one flat protocol event from a self-describing event, its entities, the settings and the
 * subject, and passes it to the emitter. The constructor reads the desktop entity once and reuses
 * its JSON, while the event id and creation time are new for each event. Every field is text:
 * nested JSON is first written out by dumpJson, since parseStoredEvent refuses values that are not
 * strings.
 */
#include "tamber/analytics/Tracker.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <utility>

#include "platform/common/OSUtils.h"
#include "tamber/analytics/TrackerProtocol.h"

const char* const kTrackerVersion = "tamber-1.0.0";

namespace
{

using Json = nlohmann::ordered_json;

// Gives an empty string when uname fails, so the entity is still made.
std::string kernelRelease()
{
    utsname names{};
    return uname(&names) == 0 ? std::string(names.release) : std::string();
}

} // namespace

cSelfDescribingJson makeDesktopContext()
{
    Json data = Json::object();
    data["osType"] = "Linux";
    data["osVersion"] = kernelRelease();
    data["osIs64Bit"] = sizeof(void*) == 8;
    data["deviceProcessorCount"] = getSystemStats().logicalCpus;
    return cSelfDescribingJson(kDesktopContextSchema, std::move(data));
}

std::string makeEventId()
{
    std::random_device device;
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4)
    {
        const uint32_t value = device();
        for (int j = 0; j < 4; ++j)
            bytes[i + j] = static_cast<uint8_t>(value >> (8 * j));
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    static const char kDigits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i)
    {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        id += kDigits[bytes[i] >> 4];
        id += kDigits[bytes[i] & 15];
    }
    return id;
}

// desktop is built from the member settings, as settingsIn has been moved from; settings must stay
// declared before desktop.
cTracker::cTracker(iEventEmitter& emitterIn, const cSubject& subjectIn, cTrackerSettings settingsIn)
    : emitter(emitterIn), subject(subjectIn), settings(std::move(settingsIn)),
      desktop(settings.desktopContext ? makeDesktopContext().toJson() : Json())
{
}

void cTracker::trackSelfDescribingEvent(const cSelfDescribingJson& event,
                                        const std::vector<cSelfDescribingJson>& contexts)
{
    const int64_t createdMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    Json payload = Json::object();
    payload["e"] = "ue";
    payload["eid"] = makeEventId();
    payload["dtm"] = std::to_string(createdMs);
    payload["p"] = settings.platform;
    payload["aid"] = settings.appId;
    payload["tna"] = settings.nameSpace;
    payload["tv"] = kTrackerVersion;
    subject.addTo(payload);

    Json wrapped = Json::object();
    wrapped["schema"] = kUnstructEventSchema;
    wrapped["data"] = event.toJson();
    payload["ue_pr"] = dumpJson(wrapped);

    Json entities = Json::array();
    for (const cSelfDescribingJson& context : contexts)
        entities.push_back(context.toJson());
    if (!desktop.is_null())
        entities.push_back(desktop);
    // With no entities and the desktop context off, "co" is left out rather than sent with an
    // empty list.
    if (!entities.empty())
    {
        Json co = Json::object();
        co["schema"] = kContextsSchema;
        co["data"] = std::move(entities);
        payload["co"] = dumpJson(co);
    }
    emitter.add(payload);
}
