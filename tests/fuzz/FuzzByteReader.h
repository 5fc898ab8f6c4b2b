#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

/** Reads a fuzzer's input front to back; past its end every read gives zeros. */
struct cFuzzByteReader
{
    const uint8_t* data;
    size_t size;

    bool empty() const { return size == 0; }
    uint8_t byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    /** Four bytes, least significant first. */
    uint32_t word()
    {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits |= uint32_t(byte()) << (8 * i);
        return bits;
    }
    /** Four bytes as a float's bit pattern: any value, NaN and infinities included. */
    float anyFloat()
    {
        const uint32_t bits = word();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
};
