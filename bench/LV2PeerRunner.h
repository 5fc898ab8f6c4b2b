#pragma once
// Runs an installed LV2 plug-in of another maker beside our blocks in the
// benchmarks, so their figures can be read side by side. The plug-in is found
// by URI through lilv and given what common peers ask for: URID mapping,
// options (block lengths, sample rate) and bounded block lengths. Every port
// is connected: controls at their defaults, the first two audio inputs and
// outputs to the caller's stereo buffers, further audio and CV ports to
// silence or scratch, atom inputs to empty sequences and atom outputs to
// room for events. A peer that is not installed is reported, never fatal.

#include <cstdint>
#include <memory>
#include <string>

namespace BenchPeers
{

class cLV2PeerRunner
{
public:
    cLV2PeerRunner();
    ~cLV2PeerRunner();
    cLV2PeerRunner(const cLV2PeerRunner&) = delete;
    cLV2PeerRunner& operator=(const cLV2PeerRunner&) = delete;

    /** Instantiates and activates the plug-in uri; false with the reason in why when it cannot. */
    bool load(const char* uri, double sampleRate, uint32_t maxBlock, std::string& why);
    /** Sets the input control port named symbol after load; false when the plug-in has no such control. */
    bool setControl(const char* symbol, float value);
    /** Processes frames (at most maxBlock) of stereo audio; in and out may not overlap. */
    void run(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames) noexcept;

private:
    struct cImpl;
    std::unique_ptr<cImpl> impl;
};

} // namespace BenchPeers
