/*
 * Holds a string value's bytes behind an atomic reference count that starts at one. The release
 * that brings the count to zero deletes the object, except for the two shared constants, which
 * outlast any count. Comparison and size work on the raw bytes, so a terminating NUL counts: the
 * zero-length value and the empty text are unequal, although get turns both into an empty string.
 */
#include "platform/model/ModelString.h"

#include <algorithm>
#include <cstring>

namespace Model
{

cString::cString(const char* data, int length)
    : bytes(data, data + std::max(length, 0))
{
}

cString::cString(const char* data, int length, Immortal) : cString(data, length)
{
    immortal = true;
}

bool cString::isEqual(const iRefCounted& other) const
{
    if (&other == this)
        return true;
    const auto* text = dynamic_cast<const cString*>(&other);
    return text != nullptr && text->bytes == bytes;
}

int cString::addRef()
{
    return references.fetch_add(1) + 1;
}

int cString::release()
{
    const int count = references.fetch_sub(1) - 1;
    if (count == 0 && !immortal)
        delete this;
    return count;
}

int cString::size() const
{
    return static_cast<int>(bytes.size());
}

int cString::copy(char* destination, int maximum) const
{
    const int n = std::min(maximum, size());
    if (n < 1)
        return 0;
    std::memcpy(destination, bytes.data(), static_cast<size_t>(n));
    return n;
}

void cString::get(std::string& out) const
{
    // Stops at the first NUL, or takes all bytes when there is none: the four bytes a, b, NUL, c
    // give "ab".
    const auto end = std::find(bytes.begin(), bytes.end(), '\0');
    out.assign(bytes.begin(), end);
}

bool cString::holds(const char* data, int length) const noexcept
{
    if (length != size())
        return false;
    return length == 0 || std::memcmp(bytes.data(), data, static_cast<size_t>(length)) == 0;
}

// Made on first use (the first store's constructor) and deliberately never
// destroyed: cells of stores that outlive static destruction may still hold them.
cString& cString::zeroLength()
{
    static cString* value = new cString("", 0, Immortal{});
    return *value;
}

cString& cString::emptyText()
{
    static cString* value = new cString("", 1, Immortal{});
    return *value;
}

} // namespace Model
