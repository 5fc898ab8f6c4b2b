#pragma once
// The sample player: streams one sample supplier to its owner a batch at a
// time, converting the sample's rate to the output rate with four-point
// Lagrange interpolation. A plain member object of the block that plays it
// (the audio player block, the noise blocks), not a block itself.
//
// While it holds a supplier it holds one use count on it, given back exactly
// once (replace, release, destruction), and it asks the manager to make the
// whole sample resident when it takes it.
//
// Two roads through render:
// - direct: 64 frames at equal rates, from a start frame on the supplier's
//   read grid, read straight into the caller's buffers;
// - resampling: a ring of 128 source frames per channel, refilled 64 frames
//   at a time, read by the interpolator.
// Reads are short by the supplier contract: both roads go on after a short
// read, and a read that gives nothing ends the call with the rest of the
// output zero.
//
// Threads: no lock. The owner calls it from one thread at a time (its
// process and its queued notifications). render allocates nothing.

#include <cstdint>
#include <memory>
#include <string>

class iAESampleManager;
class iAESampleDataSupplier;

class cAESamplePlayer
{
public:
    /** Ring length per channel, in source frames. */
    static constexpr int32_t kRingFrames = 128;
    /** Frames read per refill of the rings, and the batch of the direct road. */
    static constexpr int32_t kChunkFrames = 64;

    /** Keeps manager (may be empty: names then find nothing); no supplier, rates 44100 Hz, loop off. */
    explicit cAESamplePlayer(const std::shared_ptr<iAESampleManager>& manager);
    /** Gives back the supplier's use count. */
    ~cAESamplePlayer();

    cAESamplePlayer(const cAESamplePlayer&) = delete;
    cAESamplePlayer& operator=(const cAESamplePlayer&) = delete;

    /** Uses manager to find names from now on (an owner made before the sample sets were scanned). */
    void setManager(const std::shared_ptr<iAESampleManager>& manager) { fManager = manager; }
    /** True when names can be looked up. */
    bool hasManager() const noexcept { return fManager != nullptr; }
    /** Sets the output rate in Hz; the ratio is recomputed when next needed. */
    void setOutputSampleRate(double rate);
    /** Loop on: the call in which the end is reached finishes, the next one starts at frame 0. */
    void setLoop(bool loop);
    /**
     * Releases the current supplier and takes supplier (null: none): one use count,
     * a load request for the whole sample, then a rewind. A supplier whose sample
     * rate is negative or not finite is refused; while its rate is 0 (a compressed
     * file not yet opened) the stream is empty. Returns whether one is set now.
     */
    bool setSupplier(iAESampleDataSupplier* supplier);
    /**
     * Selects the manager's supplier of name. The current supplier's own name only
     * rewinds; "" releases and returns true. False (and no supplier) for an unknown
     * name, no manager, or a supplier refused as in setSupplier.
     */
    bool setSampleName(const std::string& name);
    /** Gives back the use count and forgets the supplier; output length and played 0. */
    void releaseSupplier();
    /** Back to frame 0: played, fill and read positions 0, the frame before the start silent. */
    void rewind();

    /** The stream's length in output frames (0 without a supplier). */
    int getLengthInOutputFrames();
    /**
     * Writes up to frames (at most 64) output frames into left and right; returns how
     * many were produced (0 without a supplier). right null or equal to left: mono, only
     * left is written. Frames not produced are written as 0.
     */
    int render(int frames, float* left, float* right) noexcept;
    /** The mono form: render(frames, left, nullptr). */
    int render(int frames, float* left) noexcept;

    /** A supplier is set and its first frame is resident. */
    bool isReady();
    /** The frames delivered since the last rewind reach the output length. */
    bool isAtEnd() const noexcept;
    /** Moves the stream to outputFrame; false (nothing changed) without a supplier or past the end. */
    bool seek(int outputFrame);

    /** The supplier played, or null. */
    iAESampleDataSupplier* getSupplier() const noexcept { return fSupplier; }
    /** Source frames per output frame (after the ratio was computed). */
    double getStep() const noexcept { return fStep; }
    /** Output frames delivered since the last rewind. */
    uint32_t getPlayed() const noexcept { return fPlayed; }
    /** What slot (0 .. 127) of the left (channel 0) or right ring holds. */
    float getRingValue(int channel, int slot) const noexcept;

private:
    bool takeSupplier(iAESampleDataSupplier* supplier);
    bool computeRatio();
    bool ensureRatio();
    int renderDirect(float* left, float* right) noexcept;
    int renderResampled(int frames, float* left, float* right, bool mono) noexcept;
    bool refill() noexcept;
    void rebase(int64_t frame) noexcept;

    std::shared_ptr<iAESampleManager> fManager;
    iAESampleDataSupplier* fSupplier = nullptr;
    double fOutputRate = 44100.0;
    double fSourceRate = 44100.0;
    double fStep = 1.0;
    bool fRatioValid = false;
    bool fUnity = true;
    bool fLoop = false;
    /** The ring no longer follows the read position (a seek): re-based before the next interpolation. */
    bool fRebasePending = false;
    uint32_t fSourceLength = 0;
    int32_t fOutputLength = 0;
    uint32_t fPlayed = 0;
    uint32_t fFillPosition = 0;
    double fReadPosition = 0.0;
    float fLeftRing[kRingFrames] = {};
    float fRightRing[kRingFrames] = {};
    /** Where a mono call's right channel goes on the direct road. */
    float fScratch[kChunkFrames] = {};
};
