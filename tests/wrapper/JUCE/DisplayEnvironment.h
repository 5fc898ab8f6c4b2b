#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** Sets or clears the display variables for one test and puts them back afterwards. */
class cDisplayEnvironment
{
public:
    /** display null: neither DISPLAY nor WAYLAND_DISPLAY is set; else DISPLAY is display. */
    explicit cDisplayEnvironment(const char* display)
    {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        if (display != nullptr)
            setenv("DISPLAY", display, 1);
    }
    ~cDisplayEnvironment()
    {
        for (const auto& [name, value] : saved)
        {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    cDisplayEnvironment(const cDisplayEnvironment&) = delete;
    cDisplayEnvironment& operator=(const cDisplayEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};
