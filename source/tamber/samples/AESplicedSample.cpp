#include "tamber/samples/AESplicedSample.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "utilities/SaturatingCast.h"

namespace
{
/** The two parts of the view's range (offset, count): frames a1 .. b1 - 1 of first and a2 .. b2 - 1 of second. */
struct cSplitRange
{
    int64_t a1, b1, a2, b2;
};

cSplitRange split(int64_t offset, int64_t count, int64_t spliceOut, int64_t spliceIn)
{
    const int64_t end = offset + count;
    cSplitRange range;
    range.a1 = std::min(std::max<int64_t>(offset, 0), spliceOut);
    range.b1 = std::min(std::max<int64_t>(end, 0), spliceOut);
    range.a2 = offset > spliceOut ? offset - spliceOut + spliceIn : spliceIn;
    range.b2 = std::max(end - spliceOut + spliceIn, spliceIn);
    return range;
}
} // namespace

cAESplicedSample::cAESplicedSample(iAESampleDataSupplier* first, int32_t spliceOut, iAESampleDataSupplier* second,
                                   int32_t spliceIn)
    : fName(first->GetName() + "->" + second->GetName()), fFirst(first), fSpliceOut(spliceOut), fSecond(second),
      fSpliceIn(spliceIn)
{
}

int32_t cAESplicedSample::toSecond(int64_t frame) const
{
    return saturatedInt32(frame - fSpliceOut + fSpliceIn);
}

bool cAESplicedSample::IsMono()
{
    return fFirst->IsMono() && fSecond->IsMono();
}

int32_t cAESplicedSample::GetLength()
{
    return saturatedInt32(int64_t{fSecond->GetLength()} + fSpliceOut - fSpliceIn);
}

float cAESplicedSample::GetSampleRate()
{
    return fFirst->GetSampleRate();
}

int32_t cAESplicedSample::AlignReadLength(int32_t position)
{
    if (position < fSpliceOut)
        return fFirst->AlignReadLength(position);
    const int64_t aligned = fSecond->AlignReadLength(toSecond(position));
    return saturatedInt32(std::max<int64_t>(aligned - fSpliceIn, 0) + fSpliceOut);
}

bool cAESplicedSample::IsRangeReady(int32_t offset, int32_t count)
{
    const cSplitRange r = split(offset, count, fSpliceOut, fSpliceIn);
    // Both are asked, so that both sources see the question.
    const bool firstReady = fFirst->IsRangeReady(saturatedInt32(r.a1), saturatedInt32(r.b1 - r.a1));
    const bool secondReady = fSecond->IsRangeReady(saturatedInt32(r.a2), saturatedInt32(r.b2 - r.a2));
    return firstReady && secondReady;
}

void cAESplicedSample::RequestRange(int32_t priority, int32_t offset, int32_t count)
{
    const cSplitRange r = split(offset, std::max(count, 0), fSpliceOut, fSpliceIn);
    if (count >= 0)
    {
        fFirst->RequestRange(priority, saturatedInt32(r.a1), saturatedInt32(r.b1 - r.a1));
        fSecond->RequestRange(priority, saturatedInt32(r.a2), saturatedInt32(r.b2 - r.a2));
        return;
    }
    // To the end: first up to the splice, second from the mapped offset to its end.
    fFirst->RequestRange(priority, saturatedInt32(r.a1), saturatedInt32(fSpliceOut - r.a1));
    fSecond->RequestRange(priority, saturatedInt32(std::max<int64_t>(int64_t{offset} - fSpliceOut, 0) + fSpliceIn), -1);
}

int32_t cAESplicedSample::ReadStereo(int32_t offset, int32_t count, float* left, float* right)
{
    if (offset < fSpliceOut)
    {
        // Frames first wrote past the splice are not counted: the caller goes on at spliceOut.
        const int32_t n = fFirst->ReadStereo(offset, count, left, right);
        return saturatedInt32(std::min<int64_t>(n, int64_t{fSpliceOut} - offset));
    }
    if (offset > fSpliceOut)
        return fSecond->ReadStereo(toSecond(offset), count, left, right);

    // The first read after the splice starts on second's read grid and drops
    // the frames before spliceIn; the caller goes on at frame a + n of second.
    const int32_t a = fSecond->AlignReadLength(fSpliceIn);
    const int32_t n = std::min(fSecond->ReadStereo(a, count, left, right), count);
    // A grid position above spliceIn breaks the contract; nothing is moved from before the buffers then.
    const int32_t skip = static_cast<int32_t>(std::max<int64_t>(int64_t{fSpliceIn} - a, 0));
    const int32_t r = n - skip;
    if (r <= 0)
        return r;
    std::memmove(left, left + skip, sizeof(float) * static_cast<size_t>(r));
    std::memmove(right, right + skip, sizeof(float) * static_cast<size_t>(r));
    return r;
}

float cAESplicedSample::GetPeakAt(int32_t frame)
{
    if (frame < fSpliceOut)
        return fFirst->GetPeakAt(frame);
    return fSecond->GetPeakAt(toSecond(frame));
}

int32_t cAESplicedSample::GetPeakPosition()
{
    const int32_t p1 = fFirst->GetPeakPosition();
    const int32_t p2 = fSecond->GetPeakPosition();
    const float l1 = fFirst->GetPeakAt(p1);
    const float l2 = fSecond->GetPeakAt(p2);
    if (l1 > l2)
        return p1;
    return saturatedInt32(int64_t{p2} - fSpliceIn + fSpliceOut);
}

void cAESplicedSample::ChangeUseCount(int32_t delta)
{
    fFirst->ChangeUseCount(delta);
    fSecond->ChangeUseCount(delta);
}
