#pragma once
// What the recorder blocks share to hand takes to the window: the conversion
// of a take to the samples of a 24-bit integer PCM WAV image (its header and
// rounding are `PcmWav`'s), and `Block::RecordWaveFileHelper`, the scratch-pad face
// of a recorder whose audio lies in two float channel arrays owned by someone
// else (a ring that the audio thread keeps writing), with a WAV image of its
// own that `lockWavData` fills.
//
// Threads: `init` runs where the owner is prepared, holding the scratch-pad
// guard; the scratch-pad operations run on reader threads inside
// `Model::useAudioScratchPad`. They read the channel arrays with relaxed
// atomic loads (the owner writes them with relaxed atomic stores): a reader
// may see a batch half written, never memory outside the arrays.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/model/ModelAudioScratchPad.h"
#include "utilities/PcmWav.h"

namespace Block
{

/** Frames of a fade of fadeOutSeconds at sampleRate: trunc(seconds × rate), 0 for NaN or below 0, at most 2^30. */
int32_t fadeFramesFor(float fadeOutSeconds, float sampleRate) noexcept;
/**
 * The factor of a sample n samples from the end (n ≥ 1) of a run of channels
 * samples a frame under a fade of fadeFrames frames: (n − 1) / (channels ×
 * fadeFrames) inside it, else 1 (the samples of a frame get neighbouring
 * factors, the last one 0).
 */
inline float fadeFactor(int64_t n, int32_t fadeFrames, int32_t channels) noexcept
{
    const int64_t fadeSamples = static_cast<int64_t>(fadeFrames) * channels;
    if (fadeSamples > 0 && n <= fadeSamples)
        return static_cast<float>(n - 1) / static_cast<float>(fadeSamples);
    return 1.0f;
}

/**
 * The one conversion of a take to 24-bit PCM: frames frames of channels
 * samples each, read in order through readFrame(i, frame) (frame i's samples
 * into frame[0 … channels − 1], i from 0 up), faded over the last fadeFrames
 * frames, scaled by gain, rounded to 24 bits (`PcmWav::floatToPcm`) and
 * packed from out on, 3 bytes a sample.
 */
template <class ReadFrame>
void writeWav24Frames(uint8_t* out, int64_t frames, int32_t channels, int32_t fadeFrames, float gain,
                      ReadFrame&& readFrame) noexcept
{
    float frame[2] = {0.0f, 0.0f};
    int64_t n = frames * channels; // samples from the current one to the end, the current one included
    for (int64_t i = 0; i < frames; ++i)
    {
        readFrame(i, frame);
        for (int32_t c = 0; c < channels; ++c)
        {
            const float x = frame[c] * fadeFactor(n, fadeFrames, channels) * gain;
            PcmWav::storeSample(out, PcmWav::floatToPcm(x, 24), 24);
            out += 3;
            --n;
        }
    }
}

/** Relaxed atomic store of a float another thread may read. */
inline void storeShared(float& place, float value) noexcept
{
    std::atomic_ref<float>(place).store(value, std::memory_order_relaxed);
}
/** Relaxed atomic load of a float another thread may write. */
inline float loadShared(const float& place) noexcept
{
    return std::atomic_ref<float>(const_cast<float&>(place)).load(std::memory_order_relaxed);
}

/**
 * A run of ring frames that read as silence although the arrays may still
 * hold older samples (a clear the owner spreads over many batches): first
 * frame in the low 32 bits, frame count in the high 32 bits, so one atomic
 * load gives both.
 */
struct cSilentRun
{
    int32_t first = 0;
    int32_t count = 0;

    static uint64_t pack(int32_t first, int32_t count) noexcept
    {
        return static_cast<uint64_t>(static_cast<uint32_t>(first)) |
               (static_cast<uint64_t>(static_cast<uint32_t>(count)) << 32);
    }
    static cSilentRun unpack(uint64_t packed) noexcept
    {
        return {static_cast<int32_t>(static_cast<uint32_t>(packed)), static_cast<int32_t>(packed >> 32)};
    }
    /** Whether ring frame frame (0 … capacity − 1) lies in the run, which may wrap at the ring's end. */
    bool contains(int64_t frame, int64_t capacity) const noexcept
    {
        if (count <= 0 || capacity <= 0)
            return false;
        int64_t d = (frame - first) % capacity;
        if (d < 0)
            d += capacity;
        return d < count;
    }
};

/** The scratch-pad face over a ring of two channel arrays that the owner keeps. */
class RecordWaveFileHelper : public Model::iAudioScratchPad
{
public:
    /** Keeps store; no image until init. */
    explicit RecordWaveFileHelper(const Model::pStore& store);

    RecordWaveFileHelper(const RecordWaveFileHelper&) = delete;
    RecordWaveFileHelper& operator=(const RecordWaveFileHelper&) = delete;

    /**
     * Takes the arrays (capacityFrames frames each), the owner's write
     * position and the rate; grows the image when it cannot hold
     * capacityFrames × channels samples (a held
     * image is kept alive until it is unlocked); writes the header; registers
     * this face under name. Call holding a cAudioScratchPadGuard.
     */
    void init(int32_t channels, int32_t sampleRateInt, int32_t capacityFrames, const float* left, const float* right,
              const std::atomic<int32_t>* writePos, const std::string& name);

    /** Frames inside *run (when given) read as silence; the owner keeps run alive as long as this face. */
    void setSilentRun(const std::atomic<uint64_t>* run) noexcept { fSilentRun = run; }

    /** Always true. */
    bool hasData() override { return true; }
    /**
     * The frames of the range as a 24-bit WAV image (flag false: positions
     * from the oldest frame; true: absolute ring indices, -1 for "the oldest"
     * and "to the end"); null when another reader holds the image.
     */
    const uint8_t* lockWavData(uint32_t& byteSize, int32_t startFrame, int32_t endFrame, float fadeOutSeconds,
                               float gain, bool flag) override;
    /** Releases the image. */
    void unlockWavData(const uint8_t* image) override;
    /** The ring's length in frames. */
    int32_t getNumFrames() override { return fCapacityFrames; }
    /** Magnitude peaks of the range (mid of both channels), numPoints ≥ 1. */
    void getWavePoints(int32_t startFrame, int32_t endFrame, bool flag, int32_t numPoints,
                       std::vector<float>& points) override;

    /** True while a reader holds the image. */
    bool isImageBusy() const noexcept { return fBusy.load(); }
    /** True once init registered this face under a name. */
    bool isRegistered() const noexcept { return fRegistered; }

protected:
    // Owners are destroyed through their own bases; they withdraw this face first.
    ~RecordWaveFileHelper();

    /** Takes this face out of the named pointers when it is still there; call before the arrays go. */
    void withdraw();

private:
    /** Offset from the write position and count of the range, both in 0 … capacity. */
    void resolveRange(int32_t startFrame, int32_t endFrame, bool flag, int32_t writePos, int64_t& offset,
                      int64_t& count) const noexcept;

    std::unique_ptr<uint8_t[]> fImage;
    std::unique_ptr<uint8_t[]> fRetiredImage; // a grown-out image a reader still held at init
    const uint8_t* fHeldImage = nullptr;       // what the last lockWavData handed out
    uint8_t* fHeader = nullptr;
    uint8_t* fData = nullptr;
    Model::pStore fStore;
    const float* fLeft = nullptr;
    const float* fRight = nullptr;
    const std::atomic<int32_t>* fWritePos = nullptr;
    const std::atomic<uint64_t>* fSilentRun = nullptr;
    int32_t fCapacityFrames = 0;
    int64_t fImageSamples = 0; // samples the image's data area holds
    int32_t fChannels = 2;
    float fImageSampleRate = 0.0f;
    std::atomic<bool> fBusy{false};
    std::string fRegisteredName;
    bool fRegistered = false;
};

} // namespace Block
