#include "platform/dsp/FloatText.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "utilities/StringUtils.h"

void formatFloat(int decimals, std::span<char> out, float value) noexcept
{
    if (out.empty())
        return;
    char format[16];
    std::snprintf(format, sizeof format, "%%.%df", decimals > 0 ? decimals : 0);
    // The host's locale may write a decimal comma: print in the C locale, on this thread only.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t previous = cLocale ? uselocale(cLocale) : static_cast<locale_t>(nullptr);
    std::snprintf(out.data(), out.size(), format, static_cast<double>(value));
    if (previous)
        uselocale(previous);
}

double parseFloat(const char* text) noexcept
{
    if (text == nullptr)
        return -1.0;
    // Only the first 255 characters count; a copy keeps the caller's text as it was.
    char head[256];
    const size_t length = strnlen(text, sizeof head - 1);
    std::memcpy(head, text, length);
    head[length] = '\0';
    return parseLeadingDoubleC(head);
}
