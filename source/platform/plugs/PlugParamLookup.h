#pragma once
// Parameter lookup by name in a list kept in byte-wise sorted order.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

/** Position of name in names (sorted byte-wise) by bisection, -1 when it is not there. */
template <size_t N>
int32_t findSortedParamName(const char* const (&names)[N], const std::string& name) noexcept
{
    const auto less = [](const char* a, const std::string& b) { return b.compare(a) > 0; };
    const auto found = std::lower_bound(std::begin(names), std::end(names), name, less);
    if (found == std::end(names) || name.compare(*found) != 0)
        return -1;
    return static_cast<int32_t>(found - std::begin(names));
}
