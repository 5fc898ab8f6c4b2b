/*
 * Serves a recorder's ring of float samples to reader threads, either as a 24-bit WAV image or as
 * a row of peaks. init takes the arrays and write position, sizes the image and registers the
 * face; until then lockWavData returns null. Both readers load the write position once, let
 * resolveRange turn the requested range into an offset from that position and a count, then walk
 * the ring from there. The single image is guarded by fBusy, which lockWavData sets and
 * unlockWavData clears, while getWavePoints needs no image and ignores that flag.
 */
#include "tamber/sampler/RecordWaveFileHelper.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Block
{

namespace
{

/** a modulo m taken into 0 … m − 1 (m > 0). */
int64_t wrapInto(int64_t a, int64_t m) noexcept
{
    // The remainder in C++ takes the sign of a, so −3 % 10 is −3 and needs the added m to become
    // 7.
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}

} // namespace

int32_t fadeFramesFor(float fadeOutSeconds, float sampleRate) noexcept
{
    const float frames = fadeOutSeconds * sampleRate;
    // The negated test also catches NaN, which fails every comparison. A fade shorter than one
    // frame counts as none, while 0.5 s at 44100 gives 22050.
    if (!(frames >= 1.0f))
        return 0;
    // The limit is applied before the cast because converting a float beyond the int32_t range is
    // undefined.
    return frames >= 1073741824.0f ? 1073741824 : static_cast<int32_t>(frames);
}

// ---------------------------------------------------------------------------

RecordWaveFileHelper::RecordWaveFileHelper(const Model::pStore& store) : fStore(store) {}

RecordWaveFileHelper::~RecordWaveFileHelper() = default;

void RecordWaveFileHelper::init(int32_t channels, int32_t sampleRateInt, int32_t capacityFrames, const float* left,
                                const float* right, const std::atomic<int32_t>* writePos, const std::string& name)
{
    fChannels = channels < 2 ? 1 : 2;
    fImageSampleRate = static_cast<float>(sampleRateInt);
    fLeft = left;
    fRight = right;
    fWritePos = writePos;
    fCapacityFrames = capacityFrames < 0 ? 0 : capacityFrames;
    // The image holds what lockWavData writes: every frame of every channel, 3 bytes a sample. A face taken over
    // fewer channels before holds fewer samples a frame, so the test is by samples, not frames.
    const int64_t samples = static_cast<int64_t>(fCapacityFrames) * fChannels;
    if (!fImage || fImageSamples < samples)
    {
        const size_t bytes = static_cast<size_t>(samples) * 3u + static_cast<size_t>(PcmWav::kHeaderBytes);
        std::unique_ptr<uint8_t[]> grown(new uint8_t[bytes]);
        // A reader that kept its image past its use may still read it: that one stays until the next init.
        const bool held = fBusy.load();
        // fBusy admits one reader at a time, so at most one image is held and one retired slot is
        // enough. If the held image is the current one, it moves to that slot; if it already sits
        // there from an earlier init, it stays; otherwise the slot is emptied.
        if (held && fHeldImage == fImage.get())
            fRetiredImage = std::move(fImage);
        else if (!held || fHeldImage != fRetiredImage.get())
            fRetiredImage.reset();
        fImage = std::move(grown);
        fImageSamples = samples;
    }
    fHeader = fImage.get();
    fData = fHeader + PcmWav::kHeaderBytes;
    // The data size starts at 0 and lockWavData sets the real one for each range it writes.
    PcmWav::writeHeader(fHeader, fChannels, sampleRateInt, 24, 0);
    fRegisteredName = name;
    Model::publishAudioScratchPad(*fStore, name, this);
    fRegistered = true;
}

void RecordWaveFileHelper::withdraw()
{
    // Uses the name remembered by init, so a call before init or a second call does nothing.
    if (fRegistered)
        Model::withdrawAudioScratchPad(*fStore, fRegisteredName, this);
    fRegistered = false;
}

void RecordWaveFileHelper::resolveRange(int32_t startFrame, int32_t endFrame, bool flag, int32_t writePos,
                                        int64_t& offset, int64_t& count) const noexcept
{
    const int64_t c = fCapacityFrames;
    const int64_t w = writePos;
    if (!flag)
    {
        // Without flag, 0 and 0 mean the whole ring and an end of 0 alone means its end: with 10
        // frames, start 4 and end 0 give offset 4 and count 6.
        if (startFrame == 0 && endFrame == 0)
        {
            offset = 0;
            count = c;
        }
        else
        {
            const int64_t end = endFrame == 0 ? c : endFrame;
            offset = startFrame;
            count = end - startFrame;
        }
    }
    else
    {
        int64_t s = 0;
        if (startFrame == -1)
        {
            offset = 0;
            s = wrapInto(w + 1, c);
        }
        else
        {
            s = startFrame;
            // The absolute index becomes a distance from the write position. With 10 frames, write
            // position 3, start 8 and end 2, the offset is 5, the end is raised to 12 and the
            // count is 4, which reads frames 8, 9, 0 and 1.
            offset = wrapInto(static_cast<int64_t>(startFrame) - w, c);
        }
        if (endFrame == -1)
            count = c - offset;
        else
        {
            int64_t end = endFrame;
            if (end < s)
                end += c;
            count = end - s;
        }
    }
    // Callers may pass any range: a reversed one ends as count 0 and a long one is cut to the
    // ring, which keeps the image writes within its data area. wrapInto needs c > 0, so callers
    // test the capacity first.
    count = std::clamp<int64_t>(count, 0, c);
    offset = wrapInto(offset, c);
}

const uint8_t* RecordWaveFileHelper::lockWavData(uint32_t& byteSize, int32_t startFrame, int32_t endFrame,
                                                 float fadeOutSeconds, float gain, bool flag)
{
    bool expected = false;
    // The exchange claims the image in one step, so of two readers arriving together one gets null
    // and size 0.
    if (!fHeader || !fBusy.compare_exchange_strong(expected, true))
    {
        byteSize = 0;
        return nullptr;
    }
    int64_t count = 0;
    int64_t offset = 0;
    if (fCapacityFrames > 0)
    {
        // One load serves both the range and the first frame; a second load could see a newer
        // position and shift the two against each other.
        const int32_t w = fWritePos->load(std::memory_order_acquire);
        const cSilentRun silent = fSilentRun ? cSilentRun::unpack(fSilentRun->load(std::memory_order_acquire)) : cSilentRun{};
        resolveRange(startFrame, endFrame, flag, w, offset, count);
        const int64_t c = fCapacityFrames;
        int64_t frame = (offset + w) % c;
        const int32_t fadeFrames = fadeFramesFor(fadeOutSeconds, fImageSampleRate);
        // The callback ignores the index it is given and moves its own ring cursor, which works
        // because writeWav24Frames calls it once per frame in order.
        writeWav24Frames(fData, count, fChannels, fadeFrames, gain, [&](int64_t, float* out) {
            const bool mute = silent.contains(frame, c);
            out[0] = mute ? 0.0f : loadShared(fLeft[frame]);
            if (fChannels == 2)
                out[1] = mute ? 0.0f : loadShared(fRight[frame]);
            if (++frame == c)
                frame = 0;
        });
    }
    // With a capacity of 0 the count stays 0 and the image is the header alone; 1000 stereo frames
    // give 6000 data bytes.
    const auto dataBytes = static_cast<uint32_t>(count * fChannels * 3);
    PcmWav::setDataSize(fHeader, dataBytes);
    byteSize = dataBytes + static_cast<uint32_t>(PcmWav::kHeaderBytes);
    fHeldImage = fHeader;
    return fHeader;
}

void RecordWaveFileHelper::unlockWavData(const uint8_t* image)
{
    if (image == nullptr)
        return;
    // Only the pointer handed out last clears the flag. After init has grown the image, fHeldImage
    // still names the retired one, so its reader can still unlock it.
    if (image == fHeldImage)
        fBusy.store(false); // a retired image goes at the next init
}

// Peaks are appended to points, whose earlier contents stay.
void RecordWaveFileHelper::getWavePoints(int32_t startFrame, int32_t endFrame, bool flag, int32_t numPoints,
                                         std::vector<float>& points)
{
    if (numPoints < 1)
        return;
    int64_t count = 0;
    int64_t offset = 0;
    int32_t w = 0;
    cSilentRun silent;
    if (fCapacityFrames > 0)
    {
        w = fWritePos->load(std::memory_order_acquire);
        if (fSilentRun)
            silent = cSilentRun::unpack(fSilentRun->load(std::memory_order_acquire));
        resolveRange(startFrame, endFrame, flag, w, offset, count);
    }
    const size_t before = points.size();
    // The step may be fractional, and carrying the rest in acc spreads the frames evenly: 10
    // frames over 4 points give a step of 2.5 and groups of 3, 2, 3 and 2 frames.
    const float step = static_cast<float>(count) / static_cast<float>(numPoints);
    float peak = 0.0f;
    float acc = 0.0f;
    // A count above 0 implies a capacity above 0, so the test also avoids a division by zero.
    int64_t frame = count > 0 ? (offset + w) % fCapacityFrames : 0;
    for (int64_t i = 0; i < count; ++i)
    {
        const bool mute = silent.contains(frame, fCapacityFrames);
        const float l = mute ? 0.0f : loadShared(fLeft[frame]);
        float v = fChannels < 2 || mute ? std::fabs(l) : std::fabs((l + loadShared(fRight[frame])) * 0.5f);
        if (std::isnan(v))
            v = 0.0f;
        peak = std::max(peak, v);
        acc += 1.0f;
        if (acc >= step)
        {
            points.push_back(peak);
            acc -= step;
            peak = 0.0f;
        }
        if (++frame == fCapacityFrames)
            frame = 0;
    }
    if (points.size() - before != static_cast<size_t>(numPoints))
        points.push_back(0.0f);
}

} // namespace Block
