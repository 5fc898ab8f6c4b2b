/*
 * Presents a sample as if its loop repeated endlessly, by mapping frames past the loop end back
 * into the loop and passing each request on to the source. Range queries go through wrapRange,
 * while reads are wrapped and cut at the loop end. Frames before the loop start pass unchanged, so
 * a lead-in plays once.
 */
#include "tamber/samples/AELoopedSample.h"

#include <algorithm>

#include "utilities/Exceptions.h"

namespace
{
int32_t checkedLength(int32_t loopStart, int32_t loopEnd)
{
    // Wrapping divides by the length: a loop of no frames has nothing to repeat.
    if (loopEnd <= loopStart)
        TRACED_THROW(xRZException("Loop end " + std::to_string(loopEnd) + " is not above loop start " +
                                  std::to_string(loopStart)));
    // Widened first, since a negative start could push the difference past 32 bits.
    const int64_t length = int64_t{loopEnd} - loopStart;
    if (length > INT32_MAX)
        TRACED_THROW(xRZException("Loop of " + std::to_string(length) + " frames is too long"));
    return static_cast<int32_t>(length);
}
} // namespace

cAELoopedSample::cAELoopedSample(iAESampleDataSupplier* source, int32_t loopStart, int32_t loopEnd)
    : fName(source->GetName() + "|" + std::to_string(loopStart) + ".." + std::to_string(loopEnd)), fSource(source),
      fLoopStart(loopStart), fLoopEnd(loopEnd), fLoopLength(checkedLength(loopStart, loopEnd))
{
}

int32_t cAELoopedSample::wrap(int32_t frame) const
{
    // Needs a frame at or after the loop start, or the remainder turns negative. With a loop of
    // 100 to 500, frame 650 gives 100 + 550 % 400 = 250.
    return static_cast<int32_t>(fLoopStart + (int64_t{frame} - fLoopStart) % fLoopLength);
}

void cAELoopedSample::wrapRange(int32_t& offset, int32_t& count) const
{
    if (offset > fLoopEnd)
        offset = wrap(offset);
    // A range that starts in the loop and runs past its end needs frames from both ends, so the
    // whole loop is asked for: 450 with count 100 becomes 100 with count 400.
    if (int64_t{offset} + count > fLoopEnd)
    {
        offset = fLoopStart;
        count = fLoopLength;
    }
}

bool cAELoopedSample::IsRangeReady(int32_t offset, int32_t count)
{
    wrapRange(offset, count);
    return fSource->IsRangeReady(offset, count);
}

void cAELoopedSample::RequestRange(int32_t priority, int32_t offset, int32_t count)
{
    wrapRange(offset, count);
    fSource->RequestRange(priority, offset, count);
}

int32_t cAELoopedSample::ReadStereo(int32_t offset, int32_t count, float* left, float* right)
{
    // The end frame itself is outside the loop: with 100 to 500, a read at 500 starts at 100.
    if (offset >= fLoopEnd)
        offset = wrap(offset);
    // Never across loopEnd: the caller goes on there, which wraps to loopStart.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, int64_t{fLoopEnd} - offset));
    return fSource->ReadStereo(offset, n, left, right);
}

float cAELoopedSample::GetPeakAt(int32_t frame)
{
    return fSource->GetPeakAt(frame > fLoopEnd ? wrap(frame) : frame);
}
