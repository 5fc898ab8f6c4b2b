/*
 * Holds the subject's fields as text and copies them into an event; an empty string counts as
 * unset, so its key is left out, not sent empty.
 */
#include "tamber/analytics/Subject.h"

void cSubject::setUserId(const std::string& userIdIn)
{
    userId = userIdIn;
}

void cSubject::setScreenResolution(int32_t width, int32_t height)
{
    resolution = std::to_string(width) + "x" + std::to_string(height);
}

void cSubject::setTimezone(const std::string& timezoneIn)
{
    timezone = timezoneIn;
}

void cSubject::addTo(nlohmann::ordered_json& event) const
{
    if (!userId.empty())
        event["uid"] = userId;
    if (!resolution.empty())
        event["res"] = resolution;
    if (!timezone.empty())
        event["tz"] = timezone;
}
