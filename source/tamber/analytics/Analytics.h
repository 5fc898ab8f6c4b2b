#pragma once
// The usage reporter as the GUI window knows it: plug-in sessions, editor
// window sessions and parameter changes, reported for one plug-in instance.
// A reporter exists only for a user who agreed to usage reports (the window's
// procedures decide that); destroying it ends the plug-in session.

#include <cstdint>
#include <string>

class iAnalytics
{
public:
    /** What a reporter says about the plug-in and its user; copied into the reporter when it is made. */
    struct Context
    {
        /** The user's numeric id (0: none given). */
        int64_t userId = 0;
        /** Screen size in pixels (0: none given). */
        int32_t screenWidth = 0;
        int32_t screenHeight = 0;
        /** The user's id with the sample service (may be empty). */
        std::string spliceId;
        /** A stable id of the computer (may be empty). */
        std::string computerId;
        /** The time zone's name (may be empty). */
        std::string timezone;
        /** The host application's name and version (may be empty). */
        std::string host;
        std::string hostVersion;
        /** The product's name and version. */
        std::string productName;
        std::string productVersion;
    };

    /** Ends the plug-in session (reporting its duration). */
    virtual ~iAnalytics() = default;
    /** Reports a parameter's new number (a non-finite one as null). */
    virtual void trackParameterChanged(const std::string& name, double value) = 0;
    /** Reports a parameter's new switch state. */
    virtual void trackParameterChanged(const std::string& name, bool value) = 0;
    /** Reports a parameter's new text. */
    virtual void trackParameterChanged(const std::string& name, const std::string& value) = 0;
    /** Reports a text given as a literal (which would otherwise convert to bool). */
    void trackParameterChanged(const std::string& name, const char* value)
    {
        trackParameterChanged(name, std::string(value));
    }
    /** Opens an editor window session, closing an open one first. */
    virtual void guiSessionStart() = 0;
    /** Closes the editor window session (reporting its duration). */
    virtual void guiSessionEnd() = 0;
};

/** Writes the context's ten fields as "Context: <field> = <value>" lines while verbose tracing is on. */
void logAnalyticsContext(const iAnalytics::Context& context);
