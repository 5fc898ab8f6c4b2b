/*
 * Turns plug-in, window and parameter activity into self-describing events and hands them to a
 * tracker. The constructor fills the subject, builds the entities and makes the tracker, in that
 * order, before it reports the session start; the destructor reports the stop. In between,
 * parameter changes and window calls all end in track, with the entities that sessionContexts
 * gathers at that moment. Product, host and computer go with the start event alone; later events
 * carry the plug-in session's id instead.
 */
#include "tamber/analytics/SnowplowAnalytics.h"

#include <cmath>
#include <random>
#include <utility>

#include "utilities/Trace.h"

namespace
{

using Json = nlohmann::ordered_json;

// The product maker's schemas: the collector validates every event against them.
constexpr const char* kPluginSessionSchema = "iglu:com.vantoraudio.plugin/plugin_session/jsonschema/1-0-1";
constexpr const char* kUserSchema = "iglu:com.vantoraudio/user/jsonschema/1-0-1";
constexpr const char* kGuiSessionSchema = "iglu:com.vantoraudio.plugin/gui_session/jsonschema/1-0-1";
constexpr const char* kComputerSchema = "iglu:com.vantoraudio/computer/jsonschema/1-0-1";
constexpr const char* kHostSchema = "iglu:com.vantoraudio/host/jsonschema/1-0-0";
constexpr const char* kProductSchema = "iglu:com.vantoraudio/product/jsonschema/1-0-1";

constexpr const char* kPluginSessionStartEvent = "iglu:com.vantoraudio.plugin/plugin_session_start/jsonschema/1-0-0";
constexpr const char* kParameterChangeEvent = "iglu:com.vantoraudio.plugin/parameter_change/jsonschema/1-0-0";
constexpr const char* kGuiSessionStartEvent = "iglu:com.vantoraudio.plugin/gui_session_start/jsonschema/1-0-0";
constexpr const char* kGuiSessionStopEvent = "iglu:com.vantoraudio.plugin/gui_session_stop/jsonschema/1-0-0";
constexpr const char* kPluginSessionStopEvent = "iglu:com.vantoraudio.plugin/plugin_session_stop/jsonschema/1-0-0";

// How the emitter of a reporter sends.
constexpr size_t kSendLimit = 200;
constexpr size_t kPostByteLimit = 50000;
constexpr size_t kGetByteLimit = 1000;

// Draws a new id at each call, so the entity has to be kept and copied into events for as long as
// its session lasts; calling this for each event would split one session into many.
cSelfDescribingJson sessionEntity(const char* schema)
{
    return cSelfDescribingJson(schema, Json{{"sessionId", generateSessionId()}});
}

} // namespace

std::string generateSessionId()
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device device("/dev/urandom");
    std::string id(32, '0');
    // Each character takes the low four bits of its own draw: a draw ending in 0xB gives 'b'.
    for (char& c : id)
        c = kDigits[device() & 0xF];
    return id;
}

// Members are initialised in the order the class declares them, and this list leans on it: clock
// must exist before pluginSessionStart calls it, and user reads the member context, as contextIn
// has been moved from by then. The emitter is declared before the tracker that refers to it, so it
// is destroyed after it.
cSnowplowAnalytics::cSnowplowAnalytics(std::string eventStorePathIn, Context contextIn,
                                       std::unique_ptr<iEventEmitter> emitterIn, tAnalyticsClock clockIn)
    : clock(std::move(clockIn)), pluginSessionStart(clock()), context(std::move(contextIn)),
      eventStorePath(std::move(eventStorePathIn)), emitter(std::move(emitterIn)),
      pluginSession(sessionEntity(kPluginSessionSchema)),
      user(kUserSchema, Json{{"userId", context.userId}, {"spliceId", context.spliceId}})
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "cSnowplowAnalytics::cSnowplowAnalytics(std::string, iAnalytics::Context)");
    // std::to_string gives text even for 0, so the subject's user id is never empty and goes with
    // each event.
    subject.setUserId(std::to_string(context.userId));
    if (!context.computerId.empty())
        computer.emplace(kComputerSchema, Json{{"computerId", context.computerId}});
    // Both sides must be positive; otherwise no resolution is sent, rather than something like
    // "1920x0".
    if (context.screenWidth > 0 && context.screenHeight > 0)
        subject.setScreenResolution(context.screenWidth, context.screenHeight);
    if (!context.timezone.empty())
        subject.setTimezone(context.timezone);
    if (!context.host.empty())
    {
        // The version only ever goes along with a host name: without a name no entity is made and
        // the version is dropped.
        Json data{{"hostName", context.host}};
        if (!context.hostVersion.empty())
            data["hostVersion"] = context.hostVersion;
        host.emplace(kHostSchema, std::move(data));
    }
    product.emplace(kProductSchema,
                    Json{{"productName", context.productName}, {"productVersion", context.productVersion}});
    cTrackerSettings settings;
    settings.platform = "pc";
    settings.appId = context.productName;
    settings.nameSpace = "";
    settings.desktopContext = true;
    // The tracker copies the subject, so the set calls above have to come first; a later change
    // would reach no event.
    tracker = std::make_unique<cTracker>(*emitter, subject, std::move(settings));

    std::vector<cSelfDescribingJson> contexts = sessionContexts();
    contexts.push_back(*product);
    if (host)
        contexts.push_back(*host);
    if (computer)
        contexts.push_back(*computer);
    track(kPluginSessionStartEvent, Json::object(), contexts);
}

cSnowplowAnalytics::~cSnowplowAnalytics()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "cSnowplowAnalytics::~cSnowplowAnalytics()");
    // An exception leaving a destructor would end the program, so a failed last report is only
    // traced. The members are still alive here, so the tracker and the emitter can take the event.
    try
    {
        track(kPluginSessionStopEvent, Json{{"duration", secondsSince(pluginSessionStart)}}, sessionContexts());
    }
    catch (const std::exception& e)
    {
        trace("Usage report of the session's end failed: %s", e.what());
    }
    catch (...)
    {
        trace("Usage report of the session's end failed");
    }
}

void cSnowplowAnalytics::trackParameterChanged(const std::string& name, double value)
{
    // JSON has no NaN or infinity: such a value goes as null.
    trackParameter("virtual void cSnowplowAnalytics::trackParameterChanged(const std::string &, double)", name,
                   std::isfinite(value) ? Json(value) : Json(nullptr));
}

// The value travels as JSON true or false, not as 0 or 1.
void cSnowplowAnalytics::trackParameterChanged(const std::string& name, bool value)
{
    trackParameter("virtual void cSnowplowAnalytics::trackParameterChanged(const std::string &, bool)", name,
                   Json(value));
}

// Bytes that are not UTF-8 do not make the report throw: they are replaced when the tracker writes
// the event as text.
void cSnowplowAnalytics::trackParameterChanged(const std::string& name, const std::string& value)
{
    trackParameter(
        "virtual void cSnowplowAnalytics::trackParameterChanged(const std::string &, const std::string &)", name,
        Json(value));
}

void cSnowplowAnalytics::guiSessionStart()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual void cSnowplowAnalytics::guiSessionStart()");
    // A second start without an end closes the open session first, so its stop event goes out with
    // its own id and duration before both are overwritten.
    if (guiSession)
        guiSessionEnd();
    guiSessionStartTime = clock();
    // Set before track, so that the start event already carries the new window session's entity.
    guiSession = sessionEntity(kGuiSessionSchema);
    track(kGuiSessionStartEvent, Json::object(), sessionContexts());
}

void cSnowplowAnalytics::guiSessionEnd()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual void cSnowplowAnalytics::guiSessionEnd()");
    // Without an open window session the duration counts from the last one's start (or the clock's epoch).
    track(kGuiSessionStopEvent, Json{{"duration", secondsSince(guiSessionStartTime)}}, sessionContexts());
    // Cleared only after the stop event, whose entities must still name the session that ends.
    guiSession.reset();
}

// Integer division drops the fraction: 2.9 seconds count as 2, and anything under one second as 0.
int64_t cSnowplowAnalytics::secondsSince(std::chrono::steady_clock::time_point since) const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - since).count() / 1000000000;
}

// Returns copies, so a caller may append entities of its own, as the constructor does, without
// changing the stored ones.
std::vector<cSelfDescribingJson> cSnowplowAnalytics::sessionContexts() const
{
    std::vector<cSelfDescribingJson> contexts{user, pluginSession};
    if (guiSession)
        contexts.push_back(*guiSession);
    return contexts;
}

void cSnowplowAnalytics::track(const char* schema, Json data, const std::vector<cSelfDescribingJson>& contexts)
{
    tracker->trackSelfDescribingEvent(cSelfDescribingJson(schema, std::move(data)), contexts);
}

// The overloads have already turned the value into JSON, so a number, a bool and a text each keep
// their type in the event.
void cSnowplowAnalytics::trackParameter(const char* signature, const std::string& name, Json value)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", signature);
    track(kParameterChangeEvent, Json{{"parameterName", name}, {"parameterValue", std::move(value)}},
          sessionContexts());
}

std::unique_ptr<iAnalytics> createAnalytics(std::string eventStorePath, iAnalytics::Context context,
                                           const cCollectorEndpoint& collector, std::function<bool()> consent)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "std::unique_ptr<iAnalytics> createAnalytics(std::string, iAnalytics::Context)");
    // Replaced before both uses below, so the emitter's store and getEventStorePath() name the
    // same path.
    if (eventStorePath.empty())
        eventStorePath = ":memory:";
    cEmitterSettings settings;
    settings.collector = collector.host;
    settings.method = eHttpMethod::kPost;
    settings.sendLimit = kSendLimit;
    settings.postByteLimit = kPostByteLimit;
    settings.getByteLimit = kGetByteLimit;
    settings.eventStorePath = eventStorePath;
    settings.transport = collector.transport;
    settings.consent = std::move(consent);
    // The reporter's constructor already tracks the session start, so the emitter's settings must
    // be complete by now.
    return std::make_unique<cSnowplowAnalytics>(eventStorePath, std::move(context),
                                                std::make_unique<cEmitter>(std::move(settings)));
}
