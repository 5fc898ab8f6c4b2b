#pragma once
// Who and where the tracked events come from: the fields the tracker stamps
// on every event it sends, each only once it was set.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class cSubject
{
public:
    /** Sets the user id ("uid"). */
    void setUserId(const std::string& userId);
    /** Sets the screen resolution ("res", "<width>x<height>"). */
    void setScreenResolution(int32_t width, int32_t height);
    /** Sets the time zone's name ("tz"). */
    void setTimezone(const std::string& timezone);
    /** Adds the fields set so far to an event. */
    void addTo(nlohmann::ordered_json& event) const;

private:
    std::string userId;
    std::string resolution;
    std::string timezone;
};
