#pragma once
// The byte values that string objects hold by reference, and the two shared
// constants (the zero-length value and the empty text) that every store uses
// without allocating.

#include <atomic>
#include <vector>

#include "platform/model/Model.h"

namespace Model
{

class cString : public iString
{
public:
    /** A value holding a copy of length bytes of data (reference count 1). */
    cString(const char* data, int length);

    bool isEqual(const iRefCounted& other) const override;
    int addRef() override;
    int release() override;
    int size() const override;
    int copy(char* destination, int maximum) const override;
    void get(std::string& out) const override;
    /** True when the value is exactly the length bytes at data. */
    bool holds(const char* data, int length) const noexcept;

    /** The shared value with no bytes; never destroyed. */
    static cString& zeroLength();
    /** The shared empty text (one NUL byte); never destroyed. */
    static cString& emptyText();

private:
    struct Immortal
    {
    };
    cString(const char* data, int length, Immortal);

    std::atomic<int32_t> references{1};
    bool immortal = false;
    std::vector<char> bytes;
};

} // namespace Model
