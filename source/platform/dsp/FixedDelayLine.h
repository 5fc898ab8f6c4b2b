#pragma once
// Ring-buffer delay lines whose storage is allocated once (when the owner is
// prepared for a sample rate) and whose length can then change at any time up
// to that storage without allocating. The owner performs the per-sample tick
// inline (read the current element, write the new one, advance) so no virtual
// call is made per sample; the virtual operations run only when a length changes.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/dsp/ScalarDsp.h"

/** Delay line over elements that are copied as raw bytes and whose all-zero bytes are the empty value. */
template <typename T>
class cFixedDelayLineBase
{
public:
    cFixedDelayLineBase() = default;
    /** Takes over another line's storage and position (used when a list of lines is resized). */
    cFixedDelayLineBase(cFixedDelayLineBase&& other) noexcept { takeFrom(other); }
    /** Releases the storage. */
    virtual ~cFixedDelayLineBase() { std::free(static_cast<void*>(buffer)); }

    cFixedDelayLineBase(const cFixedDelayLineBase&) = delete;
    cFixedDelayLineBase& operator=(const cFixedDelayLineBase&) = delete;
    cFixedDelayLineBase& operator=(cFixedDelayLineBase&&) = delete;

    /** Allocates storage for max(1, n) elements; keeps the length when it fits, else cuts it; restarts and clears. */
    virtual void setMaxSize(int32_t n)
    {
        const int32_t newCapacity = n >= 1 ? n : 1;
        void* storage = std::malloc(sizeof(T) * static_cast<size_t>(newCapacity));
        if (storage == nullptr)
            throw std::bad_alloc();
        std::free(static_cast<void*>(buffer));
        buffer = static_cast<T*>(storage);
        capacity = newCapacity;
        setSize(size);
    }

    /** Sets the length to n limited to 1..capacity; the position goes to the start and the line is cleared. */
    virtual void setSize(int32_t n) noexcept
    {
        size = n >= 1 ? (n < capacity ? n : capacity) : 1;
        position = buffer;
        last = buffer + size - 1;
        clear();
    }

    /** Zeroes the first size elements; the position stays. */
    virtual void clear() noexcept
    {
        std::memset(static_cast<void*>(buffer), 0, sizeof(T) * static_cast<size_t>(size));
    }

    /** Number of elements allocated (0 before setMaxSize). */
    int32_t getCapacity() const noexcept { return capacity; }
    /** Current length in elements. */
    int32_t getSize() const noexcept { return size; }
    /** The element at the position: written size ticks ago, to be read and then overwritten. */
    T& current() noexcept { return *position; }
    /** The element at the position (read-only). */
    const T& current() const noexcept { return *position; }
    /** Moves the position on by one element, wrapping after the last one. */
    void advance() noexcept
    {
        if (position == last)
            position = buffer;
        else
            ++position;
    }
    /** One plain tick: returns the element written size ticks ago and stores value in its place. */
    T tick(const T& value) noexcept
    {
        T out = *position;
        *position = value;
        advance();
        return out;
    }
    /** count plain ticks in place: each element becomes the one written size ticks before it. The ring
        is walked in contiguous runs, so the work is an exchange of memory ranges. */
    void process(T* elements, int32_t count) noexcept
    {
        while (count > 0)
        {
            const auto room = static_cast<int32_t>(last - position) + 1;
            const int32_t run = count < room ? count : room;
            T* __restrict ring = position;
            T* __restrict io = elements;
            for (int32_t k = 0; k < run; ++k)
            {
                const T out = ring[k];
                ring[k] = io[k];
                io[k] = out;
            }
            elements += run;
            count -= run;
            position = run == room ? buffer : position + run;
        }
    }
    /** count plain ticks whose outputs are not wanted: the elements go into the ring in contiguous runs. */
    void write(const T* elements, int32_t count) noexcept
    {
        while (count > 0)
        {
            const auto room = static_cast<int32_t>(last - position) + 1;
            const int32_t run = count < room ? count : room;
            std::memcpy(static_cast<void*>(position), static_cast<const void*>(elements),
                        sizeof(T) * static_cast<size_t>(run));
            elements += run;
            count -= run;
            position = run == room ? buffer : position + run;
        }
    }
    /** Ticks left before the position wraps: the elements from the position on form one contiguous run. */
    int32_t getRunLength() const noexcept { return static_cast<int32_t>(last - position) + 1; }
    /** The element at the position, the first of getRunLength() contiguous ones (for loops over two lines). */
    T* getRunStart() noexcept { return position; }
    /** Moves the position on by count ticks, count at most getRunLength(). */
    void advanceRun(int32_t count) noexcept { position = count == getRunLength() ? buffer : position + count; }
    /** The storage of capacity elements (null before setMaxSize). */
    T* data() noexcept { return buffer; }
    const T* data() const noexcept { return buffer; }

protected:
    /** Moves fields from other, leaving it empty. */
    void takeFrom(cFixedDelayLineBase& other) noexcept
    {
        capacity = std::exchange(other.capacity, 0);
        size = std::exchange(other.size, 0);
        buffer = std::exchange(other.buffer, nullptr);
        last = std::exchange(other.last, nullptr);
        position = std::exchange(other.position, nullptr);
    }

    int32_t capacity = 0;
    int32_t size = 0;
    T* buffer = nullptr;
    T* last = nullptr;
    T* position = nullptr;
};

/** The same ring for elements that own resources: constructed and destroyed one by one; clear does nothing. */
template <typename T>
class cConstructingFixedDelayLine : public cFixedDelayLineBase<T>
{
    using Base = cFixedDelayLineBase<T>;

public:
    cConstructingFixedDelayLine() = default;
    /** Takes over another line's elements and position. */
    cConstructingFixedDelayLine(cConstructingFixedDelayLine&& other) noexcept : Base(std::move(other)) {}
    /** Destroys the elements. */
    ~cConstructingFixedDelayLine() override
    {
        delete[] this->buffer;
        this->buffer = nullptr;
    }

    /** Destroys the old elements, default-constructs max(1, n) new ones, then keeps or cuts the length. */
    void setMaxSize(int32_t n) override
    {
        const int32_t newCapacity = n >= 1 ? n : 1;
        T* storage = new T[static_cast<size_t>(newCapacity)];
        delete[] this->buffer;
        this->buffer = storage;
        this->capacity = newCapacity;
        this->setSize(this->size);
    }

    /** Elements keep their contents: they cannot be zeroed as raw bytes. */
    void clear() noexcept override {}
};

/** Float line with a fractional length, the fraction realised by a first-order all-pass interpolator. */
class cFixedDelayLine : public cFixedDelayLineBase<float>
{
    using Base = cFixedDelayLineBase<float>;

public:
    cFixedDelayLine() = default;
    /** Takes over another line's storage, position and interpolator. */
    cFixedDelayLine(cFixedDelayLine&& other) noexcept
        : Base(std::move(other)), allPassIn(other.allPassIn), allPassOut(other.allPassOut),
          fraction(other.fraction), coefficient(other.coefficient)
    {
    }

    /** As the base; the first time (or after a fractional use) the interpolator is set to pass through. */
    void setMaxSize(int32_t n) override
    {
        Base::setMaxSize(n);
        if (fraction != 0.0f)
        {
            fraction = 0.0f;
            coefficient = 1.0f;
        }
        clear();
    }

    /** Zeroes the first size samples and the interpolator's memory. */
    void clear() noexcept override
    {
        Base::clear();
        allPassIn = 0.0f;
        allPassOut = 0.0f;
    }

    /** Sets the delay in samples; fractional puts 0.5 to 1.5 samples of it in the interpolator.
        A change of the fractional part alone keeps the contents, so it is click-free. */
    virtual void setDelay(float delay, bool fractional) noexcept
    {
        int32_t n;
        float f;
        splitDelay(delay, fractional, n, f);
        if (fractional && f != fraction)
        {
            fraction = f;
            coefficient = (1.0f - f) / (1.0f + f);
        }
        // Compare the length the line would really get, so an unchanged request never restarts it.
        if (effectiveSize(n) == size)
            return;
        setSize(n);
    }

    /** Whether setDelay(delay, fractional) would change the length, which clears the line. */
    bool restartsAt(float delay, bool fractional) const noexcept
    {
        int32_t n;
        float f;
        splitDelay(delay, fractional, n, f);
        return effectiveSize(n) != size;
    }

    /** Interpolator step of the tick: passes the element just read through the all-pass. */
    float interpolate(float read) noexcept
    {
        const float out = coefficient * (read - allPassOut) + allPassIn;
        allPassIn = read;
        allPassOut = out;
        return out;
    }

    /** The interpolator step whose output is kept through (x + 0.0001) − 0.0001, so a dying
        recursive loop reaches exact zero instead of denormals. */
    float interpolateFlushed(float read) noexcept
    {
        const float out = flushTiny(coefficient * (read - allPassOut) + allPassIn);
        allPassIn = read;
        allPassOut = out;
        return out;
    }

    /** The part of the delay realised by the interpolator (-1 before setMaxSize). */
    float getFraction() const noexcept { return fraction; }
    /** The all-pass coefficient (1 - fraction) / (1 + fraction). */
    float getCoefficient() const noexcept { return coefficient; }

private:
    /** The whole samples n of the line and the fraction f of the interpolator for a delay. */
    void splitDelay(float delay, bool fractional, int32_t& n, float& f) const noexcept
    {
        // Compared in float before the conversion so that huge or NaN requests cannot overflow it.
        if (!(delay >= 1.0f))
        {
            n = 1;
            f = 0.0f;
        }
        else if (static_cast<double>(delay) >= static_cast<double>(capacity))
        {
            n = capacity - 1;
            f = 0.0f;
        }
        else
        {
            n = static_cast<int32_t>(delay);
            f = delay - static_cast<float>(n);
        }
        if (fractional && f < 0.5f && n != 0)
        {
            f = f + 1.0f;
            n = n - 1;
        }
    }
    /** The length setSize(n) gives. */
    int32_t effectiveSize(int32_t n) const noexcept { return n >= 1 ? (n < capacity ? n : capacity) : 1; }

    float allPassIn = 0.0f;
    float allPassOut = 0.0f;
    float fraction = -1.0f;
    float coefficient = 0.0f;
};
