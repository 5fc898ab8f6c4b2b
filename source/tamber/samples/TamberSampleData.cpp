#include "tamber/samples/TamberSampleData.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamber/audiosample/AudioFileChecks.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/samples/OBACReader.h"
#include "utilities/Exceptions.h"

namespace
{
/** Whether the text from the name's last '.' is ".obac", in any ASCII case. */
bool isOBACName(const char* path)
{
    const char* dot = path ? std::strrchr(path, '.') : nullptr;
    if (!dot || std::strlen(dot) != 5)
        return false;
    const char* obac = ".obac";
    for (int i = 0; i < 5; ++i)
        if ((dot[i] >= 'A' && dot[i] <= 'Z' ? dot[i] - 'A' + 'a' : dot[i]) != obac[i])
            return false;
    return true;
}

// The reader refused rates below 1 Hz and non-finite ones; truncated toward zero.
uint32_t truncatedRate(float rate)
{
    return rate < 4294967296.0f ? static_cast<uint32_t>(rate) : 0u;
}

/** The whole OBAC sound of stream, planar, 1 channel for mono and 2 otherwise, within maxBytes (0: any). */
std::shared_ptr<cTamberSampleData> decodeOBAC(const pResourceInputStream& stream, int64_t maxBytes)
{
    cOBACReader reader(stream, nullptr);
    // The decoded values become the sample's own: held once, not copied.
    return std::make_shared<cTamberSampleData>(reader.decodeAll(false, maxBytes), reader.isMono() ? 1 : 2,
                                               truncatedRate(reader.getSampleRate()));
}

/** Refuses the WAV or AIFF file of stream, when it is longer than a header probe reads, as the decoder would refuse
    it within maxBytes (0: any) by its header, from its first bytes: a recording of an hour cost its size in memory
    only to be refused. Nothing when those bytes do not tell. */
void refuseByItsHeader(iRZResourceInputStream& stream, int64_t maxBytes)
{
    if (const std::optional<Vantor::cAudioSampleInfo> info = probeLongFileHeader(stream))
        Vantor::refuseUndecodable(*info, maxBytes);
}

/** An audio file in memory, decoded by the framework's readers within maxBytes (0: any). */
template <typename tByte>
std::shared_ptr<cTamberSampleData> decodeAudioFile(const std::vector<tByte>& bytes, int64_t maxBytes)
{
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("Sample file too large");
    return std::make_shared<cTamberSampleData>(static_cast<int>(bytes.size()), bytes.data(), maxBytes);
}

std::shared_ptr<cTamberSampleData> decodeSample(const pResourceInputStream& stream, const char* path, int64_t maxBytes)
{
    if (isOBACName(path))
    {
        // A missing resource has no stream for the reader to open.
        if (!stream)
            throw std::runtime_error("Could not open sample");
        return decodeOBAC(stream, maxBytes);
    }
    std::vector<char> bytes;
    if (stream)
    {
        refuseByItsHeader(*stream, maxBytes);
        readStreamToVector(*stream, bytes);
    }
    return decodeAudioFile(bytes, maxBytes);
}

/** A decoder's refusal, naming the sample it refused. */
[[noreturn]] void refuseSample(const std::string& name, const std::exception& e)
{
    TRACED_THROW(std::runtime_error("Cannot load sample " + name + ": " + e.what()));
}
} // namespace

void loadSampleResource(std::shared_ptr<iUserResourceBase>& out, pResourceInputStream stream, const char* path,
                        const std::string&, int32_t& size)
{
    std::shared_ptr<cTamberSampleData> sample;
    try
    {
        // A sample larger than the whole cache is refused before it is decoded: it would push every other out.
        sample = decodeSample(stream, path, std::max(1, readCounter(getUserResourceCounters().limit)));
    }
    catch (const std::exception& e)
    {
        // The decoders do not know the file: the error that reaches the user names it.
        refuseSample(path ? path : "", e);
    }
    // The cache counts in int32: a sample whose bytes do not fit counts as the largest size.
    const int64_t bytes = int64_t{sample->fNumChannels} * sample->fNumFrames * 4;
    size = static_cast<int32_t>(std::min<int64_t>(bytes, std::numeric_limits<int32_t>::max()));
    out = sample;
}

std::shared_ptr<Vantor::cAudioSample> loadSampleObject(const std::string& domain, const std::string& path, bool flat)
{
    const pTamberGlobals globals = getTamberGlobals();
    if (!globals)
        TRACED_THROW(std::runtime_error("loadSampleObject: no global services"));
    if (isOBACName(path.c_str()))
    {
        // Opened once and read by the reader alone: the file is not read a second time as bytes.
        const pResourceInputStream stream = globals->openResource(domain.c_str(), path.c_str(), flat);
        if (!stream)
            TRACED_THROW(std::runtime_error("no such file " + domain + "," + path + " (note CASE SENSITIVE!)"));
        try
        {
            return decodeOBAC(stream, 0);
        }
        catch (const std::exception& e)
        {
            refuseSample(domain + "," + path, e);
        }
    }
    {
        // A long recording the decoder refuses by its header is refused before it is read whole.
        pResourceInputStream stream;
        try
        {
            stream = globals->openResource(domain.c_str(), path.c_str(), flat);
        }
        catch (const std::exception&)
        {
            // Reading the bytes gives the services' own error.
        }
        if (stream)
        {
            try
            {
                refuseByItsHeader(*stream, 0);
            }
            catch (const std::exception& e)
            {
                refuseSample(domain + "," + path, e);
            }
        }
    }
    std::vector<uint8_t> bytes;
    globals->getRawResource(domain.c_str(), path.c_str(), flat, bytes, true);
    try
    {
        return decodeAudioFile(bytes, 0);
    }
    catch (const std::exception& e)
    {
        refuseSample(domain + "," + path, e);
    }
}

std::optional<Vantor::cAudioSampleInfo> probeLongFileHeader(iRZResourceInputStream& stream)
{
    constexpr int64_t kProbeBytes = int64_t{1} << 20;
    const int64_t size = stream.getSize();
    if (size <= kProbeBytes)
        return std::nullopt;
    std::vector<uint8_t> first(static_cast<size_t>(kProbeBytes));
    stream.readAt(0, static_cast<int32_t>(first.size()), first.data());
    if (!Vantor::audioSamplesStartWithin(first.data(), static_cast<int64_t>(first.size())))
        return std::nullopt;
    return Vantor::cAudioSampleInfo(static_cast<int>(first.size()), first.data(), size);
}

namespace
{
// Once per process, like std::call_once, but with a way back for tests that reset the cache's slots.
std::mutex gRegistrationMutex;
bool gRegistered = false;
} // namespace

void registerSampleResourceLoader()
{
    std::lock_guard<std::mutex> lock(gRegistrationMutex);
    if (gRegistered)
        return;
    setUserResourceLoader(kUserResourceSample, loadSampleResource);
    initProcessUserResourceHandlers();
    gRegistered = true;
}

// For the tests only, which declare it (tests/tamber/samples/TamberSampleDataTestHooks.h).
void resetSampleResourceLoaderRegistrationForTesting()
{
    std::lock_guard<std::mutex> lock(gRegistrationMutex);
    gRegistered = false;
}
