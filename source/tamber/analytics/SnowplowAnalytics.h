#pragma once
// The usage reporter over our tracker: each report is a self-describing event
// of the product maker's schemas with its context entities (user, plug-in
// session, editor window session, product, host, computer), stored in the
// event store and sent to the collector by the emitter's own thread. The
// reporter never waits for a send and never learns its outcome.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamber/analytics/Analytics.h"
#include "tamber/analytics/CollectorEndpoint.h"
#include "tamber/analytics/Emitter.h"
#include "tamber/analytics/SelfDescribingJson.h"
#include "tamber/analytics/Subject.h"
#include "tamber/analytics/Tracker.h"

/** The clock durations are measured with. */
using tAnalyticsClock = std::function<std::chrono::steady_clock::time_point()>;

class cSnowplowAnalytics : public iAnalytics
{
public:
    /** A reporter whose events go to emitter (the event store at eventStorePath); reports the plug-in session
        start. */
    cSnowplowAnalytics(std::string eventStorePath, Context context, std::unique_ptr<iEventEmitter> emitter,
                       tAnalyticsClock clock = &std::chrono::steady_clock::now);
    /** Reports the plug-in session stop (with the open window session's entity, if any). */
    ~cSnowplowAnalytics() override;

    void trackParameterChanged(const std::string& name, double value) override;
    void trackParameterChanged(const std::string& name, bool value) override;
    void trackParameterChanged(const std::string& name, const std::string& value) override;
    using iAnalytics::trackParameterChanged;
    void guiSessionStart() override;
    void guiSessionEnd() override;

    /** The event store's path (":memory:" for a store held in memory). */
    const std::string& getEventStorePath() const { return eventStorePath; }

    cSnowplowAnalytics(const cSnowplowAnalytics&) = delete;
    cSnowplowAnalytics& operator=(const cSnowplowAnalytics&) = delete;

private:
    /** Whole seconds from since to now. */
    int64_t secondsSince(std::chrono::steady_clock::time_point since) const;
    /** user, plugin_session and gui_session while one is open. */
    std::vector<cSelfDescribingJson> sessionContexts() const;
    void track(const char* schema, nlohmann::ordered_json data, const std::vector<cSelfDescribingJson>& contexts);
    void trackParameter(const char* signature, const std::string& name, nlohmann::ordered_json value);

    const tAnalyticsClock clock;
    const std::chrono::steady_clock::time_point pluginSessionStart;
    std::chrono::steady_clock::time_point guiSessionStartTime{};
    const Context context;
    const std::string eventStorePath;
    cSubject subject;
    std::unique_ptr<iEventEmitter> emitter;
    std::unique_ptr<cTracker> tracker;
    cSelfDescribingJson pluginSession;
    cSelfDescribingJson user;
    std::optional<cSelfDescribingJson> guiSession;
    std::optional<cSelfDescribingJson> computer;
    std::optional<cSelfDescribingJson> host;
    std::optional<cSelfDescribingJson> product;
};

/** A new session id: 32 characters of "0123456789abcdef", each from the system's random device. */
std::string generateSessionId();

/** A reporter storing its events at eventStorePath (empty: in memory only) and sending them to collector while
    consent (asked at every event and every request; empty: always) says the user agrees. */
std::unique_ptr<iAnalytics> createAnalytics(std::string eventStorePath, iAnalytics::Context context,
                                           const cCollectorEndpoint& collector,
                                           std::function<bool()> consent = {});
