// The endpoint setting: only an https scheme and a host (with a port) are
// taken; anything else is refused with the reason.

#include <gtest/gtest.h>

#include <string>

#include "tamber/gui/CloudEndpoint.h"

TEST(CloudEndpointTest, OnlyAnHttpsHostIsAccepted)
{
    struct Case
    {
        const char* text;
        const char* base; // empty: refused
    };
    const Case cases[] = {
        {"https://presets.example.net", "https://presets.example.net"},
        {"  https://127.0.0.1:8443/\r\n", "https://127.0.0.1:8443"},
        {"HTTPS://Host", "https://Host"},
        {"https://[::1]:443", "https://[::1]:443"},
        {"http://presets.example.net", ""},
        {"ftp://presets.example.net", ""},
        {"presets.example.net", ""},
        {"https://", ""},
        {"https://host/path", ""},
        {"https://user:secret@host", ""},
        {"https://host?x=1", ""},
        {"https://host name", ""},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        std::string problem;
        EXPECT_EQ(c.base, parseCloudEndpoint(c.text, problem)) << c.text;
        EXPECT_EQ(std::string(c.base).empty(), !problem.empty()) << c.text << ": " << problem;
    }
}
