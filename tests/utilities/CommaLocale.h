#pragma once
// Switches the whole process to a comma-decimal locale while it lives, as a host does that calls
// setlocale(LC_ALL, "") for a German or French user. scripts/install-deps.sh generates it.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

class cCommaLocale
{
public:
    cCommaLocale()
    {
        const char* current = std::setlocale(LC_ALL, nullptr);
        previous = current != nullptr ? current : "C";
        active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~cCommaLocale() { std::setlocale(LC_ALL, previous.c_str()); }

    cCommaLocale(const cCommaLocale&) = delete;
    cCommaLocale& operator=(const cCommaLocale&) = delete;

    /** True once the locale is in force and printf really writes a comma. */
    bool inForce() const
    {
        char text[16];
        std::snprintf(text, sizeof text, "%g", 0.5);
        return active && std::string(text) == "0,5";
    }

private:
    std::string previous;
    bool active = false;
};

#define ASSERT_COMMA_LOCALE(locale) \
    ASSERT_TRUE((locale).inForce()) << "de_DE.UTF-8 is missing: scripts/install-deps.sh generates it"
