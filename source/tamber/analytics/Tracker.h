#pragma once
// The tracker: turns a self-describing event and its context entities into
// one event of the tracker protocol, stamped with its own fields (event id,
// creation time, platform, app id, namespace, tracker version), the
// subject's fields and, when on, the desktop context entity, and hands it to
// the emitter. Context entities and the event travel as JSON text ("co",
// "ue_pr"), never base64-encoded.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamber/analytics/Emitter.h"
#include "tamber/analytics/SelfDescribingJson.h"
#include "tamber/analytics/Subject.h"

/** The tracker's name and version, sent with every event ("tv"). */
extern const char* const kTrackerVersion;

/** What a tracker stamps on its events. */
struct cTrackerSettings
{
    /** "p": the kind of platform. */
    std::string platform = "pc";
    /** "aid": the application's id. */
    std::string appId;
    /** "tna": the tracker's namespace. */
    std::string nameSpace;
    /** Adds the desktop context entity to every event. */
    bool desktopContext = true;
};

class cTracker
{
public:
    /** A tracker that sends through emitter (which must outlive it) with a copy of subject. */
    cTracker(iEventEmitter& emitter, const cSubject& subject, cTrackerSettings settings);

    /** Hands the event with its context entities to the emitter; does not wait for it to be sent. */
    void trackSelfDescribingEvent(const cSelfDescribingJson& event, const std::vector<cSelfDescribingJson>& contexts);

private:
    iEventEmitter& emitter;
    const cSubject subject;
    const cTrackerSettings settings;
    /** The desktop context entity, read once; null when off. */
    const nlohmann::ordered_json desktop;
};

/** The desktop context entity of this computer: operating system, its version, 64-bit flag, processor count. */
cSelfDescribingJson makeDesktopContext();

/** A new random event id (UUID version 4, lower-case). */
std::string makeEventId();
