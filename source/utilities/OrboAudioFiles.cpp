/*
 * Parses a RIFF/WAVE header once, in WAVReader's constructor, and afterwards turns runs of frames
 * into floats or integers. The constructor walks the chunks and fills the stream description: data
 * offset, channels, block align and sample form. The two read methods work from those fields
 * alone. Integer data is decoded in readInterleavedInt and float data in readInterleaved; each
 * passes the other form to its counterpart and rescales the result. Sample bytes all come through
 * readFrameBytes, which turns a frame number into a byte offset. The divisions in the reads rely
 * on the channel and block-align checks made while parsing.
 */
#include "utilities/OrboAudioFiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "utilities/AudioFileLimits.h"

namespace OrboAudioFiles
{
namespace
{
constexpr int kAreaBytes = 8192;
// 2048 samples, equal to kMaxChannels, so even the widest accepted frame fits and a piece is at
// least one frame; a piece of 0 would loop forever.
constexpr int kAreaSamples = kAreaBytes / 4;

uint16_t readU16LE(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int32_t readI32LE(const uint8_t* p)
{
    // Each byte is widened to unsigned before shifting, because a byte of 0x80 or more shifted by
    // 24 would not fit a signed int.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

bool isId(const uint8_t* p, const char* id)
{
    return std::memcmp(p, id, 4) == 0;
}

uint32_t swap32(uint32_t v)
{
    return __builtin_bswap32(v);
}

// Bytes 1 to 15 of the standard sub-format GUID; byte 0 is the format tag.
constexpr uint8_t kSubFormatBase[15] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
} // namespace

Exception::~Exception() = default;
ByteReader::~ByteReader() = default;
AudioReader::~AudioReader() = default;

void AudioReaderCommon::readFrameBytes(int64_t frame, uint32_t count, void* destination)
{
    // Header values are outside input: a frame far beyond the data must not
    // wrap around into the header or another chunk.
    const int64_t offset = static_cast<int64_t>(fDataOffset) + static_cast<int64_t>(fBlockAlign) * frame;
    if (offset < 0 || offset + static_cast<int64_t>(count) > static_cast<int64_t>(UINT32_MAX))
        throw Exception("Cannot read WAV file (frame outside the file)");
    // The cast loses nothing: the check above keeps the offset between 0 and UINT32_MAX.
    fByteReader->read(static_cast<uint32_t>(offset), count, destination);
}

void AudioReaderCommon::readInterleavedInt(int startFrame, int frameCount, int32_t* destination)
{
    if (frameCount <= 0)
        return;
    const int channels = fNumChannels;
    if (fIsFloat)
    {
        float area[kAreaSamples];
        const int piece = kAreaSamples / channels;
        for (int done = 0; done < frameCount;)
        {
            const int n = std::min(piece, frameCount - done);
            // The two read methods call each other only for the form they do not decode
            // themselves, so this cannot recurse. The qualified name also keeps the call from
            // reaching an override in a derived class.
            AudioReaderCommon::readInterleaved(startFrame + done, n, area);
            int32_t* out = destination + static_cast<int64_t>(done) * channels;
            for (int i = 0; i < n * channels; ++i)
            {
                // Float data comes out at the 24-bit integer scale.
                double v = std::floor(static_cast<double>(area[i] * 8388608.0f) + 0.5);
                // Must come before the clamp, which passes a NaN through; converting a NaN to an
                // integer is undefined.
                if (std::isnan(v))
                    v = 0.0;
                // Clamped as a double, where both limits are exact. A sample of 0.5 gives 4194304,
                // while 256.0 scales to 2^31, one too many, and becomes 2147483647.
                v = std::clamp(v, -2147483648.0, 2147483647.0);
                out[i] = static_cast<int32_t>(v);
            }
            done += n;
        }
        return;
    }

    alignas(16) uint8_t area[kAreaBytes];
    // Bytes per sample come from the container, not the bits field. Stereo with a block align of 6
    // gives 3 bytes, and a piece is 8192 / 6 = 1365 whole frames, leaving 2 bytes of the area
    // unused.
    const int bytes = fBlockAlign / channels;
    const int piece = kAreaBytes / fBlockAlign;
    for (int done = 0; done < frameCount;)
    {
        const int n = std::min(piece, frameCount - done);
        readFrameBytes(static_cast<int64_t>(startFrame) + done, static_cast<uint32_t>(n * fBlockAlign), area);
        int32_t* out = destination + static_cast<int64_t>(done) * channels;
        const int samples = n * channels;
        const uint8_t* p = area;
        switch (bytes)
        {
        // Unsigned bytes are centred on 128, so 0, 128 and 255 become -128, 0 and 127.
        case 1:
            for (int i = 0; i < samples; ++i)
                out[i] = fIsUnsigned8Bit ? static_cast<int32_t>(p[i]) - 128 : static_cast<int32_t>(static_cast<int8_t>(p[i]));
            break;
        case 2:
            for (int i = 0; i < samples; ++i, p += 2)
            {
                const uint16_t v = fIsBigEndian ? static_cast<uint16_t>((p[0] << 8) | p[1]) : readU16LE(p);
                out[i] = static_cast<int16_t>(v);
            }
            break;
        case 3:
            for (int i = 0; i < samples; ++i, p += 3)
            {
                const uint8_t b0 = fIsBigEndian ? p[2] : p[0];
                const uint8_t b2 = fIsBigEndian ? p[0] : p[2];
                // Only the top byte carries the sign, and multiplying avoids shifting a negative
                // number. FF FF FF gives -65536 + 65280 + 255 = -1.
                out[i] = static_cast<int32_t>(static_cast<int8_t>(b2)) * 65536 + p[1] * 256 + b0;
            }
            break;
        default:
            for (int i = 0; i < samples; ++i, p += 4)
            {
                uint32_t v;
                std::memcpy(&v, p, 4);
                // The word was copied in host order, so the unswapped case relies on a
                // little-endian host.
                out[i] = static_cast<int32_t>(fIsBigEndian ? swap32(v) : v);
            }
            break;
        }
        done += n;
    }
}

void AudioReaderCommon::readInterleaved(int startFrame, int frameCount, float* destination)
{
    if (frameCount <= 0)
        return;
    const int channels = fNumChannels;
    if (fIsFloat)
    {
        alignas(16) uint8_t area[kAreaBytes];
        // Four bytes a sample matches the block align here, since the parser accepts float data at
        // 32 bits only.
        const int piece = kAreaBytes / (4 * channels);
        for (int done = 0; done < frameCount;)
        {
            const int n = std::min(piece, frameCount - done);
            const int samples = n * channels;
            readFrameBytes(static_cast<int64_t>(startFrame) + done, static_cast<uint32_t>(samples * 4), area);
            float* out = destination + static_cast<int64_t>(done) * channels;
            if (fIsBigEndian)
            {
                for (int i = 0; i < samples; ++i)
                {
                    uint32_t v;
                    std::memcpy(&v, area + 4 * i, 4);
                    v = swap32(v);
                    std::memcpy(out + i, &v, 4);
                }
            }
            else
            {
                std::memcpy(out, area, static_cast<size_t>(samples) * 4);
            }
            done += n;
        }
        return;
    }

    // The scale follows the container width (block align per channel), not
    // the bits field, so left-justified 12- or 20-bit data converts correctly.
    const int bytes = fBlockAlign / channels;
    // Full scale of the container maps to 1: two bytes give 2^-15, so -32768 becomes -1.0 and
    // 32767 about 0.99997.
    const double scale = std::ldexp(1.0, -(8 * bytes - 1));
    int32_t area[kAreaSamples];
    const int piece = kAreaSamples / channels;
    for (int done = 0; done < frameCount;)
    {
        const int n = std::min(piece, frameCount - done);
        // Decodes the integers at file width. At most four bytes a sample means n frames always
        // fit the callee's byte area, so it finishes in one pass.
        AudioReaderCommon::readInterleavedInt(startFrame + done, n, area);
        float* out = destination + static_cast<int64_t>(done) * channels;
        for (int i = 0; i < n * channels; ++i)
            out[i] = static_cast<float>(static_cast<double>(area[i]) * scale);
        done += n;
    }
}

WAVReader::WAVReader(ByteReader* byteReader) : AudioReaderCommon(byteReader)
{
    uint8_t head[12];
    fByteReader->read(0, 12, head);
    // The RIFF size counts from byte 8 on, so it must cover at least the four bytes of "WAVE".
    // Read as signed, a size of 2^31 or more turns negative and is refused too.
    const int32_t riffSize = readI32LE(head + 4);
    if (riffSize < 4 || !isId(head, "RIFF") || !isId(head + 8, "WAVE"))
        throw Exception("Invalid WAV file (not valid RIFF WAVE format)");

    // Positions in 64 bits: chunk sizes up to 2^31 - 1 must not wrap.
    const int64_t scanEnd = static_cast<int64_t>(riffSize) + 8;
    int64_t position = 12;
    bool formatKnown = false;
    bool dataKnown = false;
    int32_t dataSize = 0;
    // The walk ends as soon as both chunks are known, so chunks after that point are not looked
    // at, and a repeated chunk is refused only when it comes before the other kind has been found.
    while (position < scanEnd && !(formatKnown && dataKnown))
    {
        uint8_t chunk[8];
        // The cast is exact: position is below scanEnd, which is at most 2^31 + 7.
        fByteReader->read(static_cast<uint32_t>(position), 8, chunk);
        const int32_t size = readI32LE(chunk + 4);
        if (size < 0)
            throw Exception("Invalid WAV file (encountered an invalid chunk size)");
        if (isId(chunk, "data"))
        {
            if (dataKnown)
                throw Exception("Invalid WAV file (found more than one data chunk)");
            // Only the place and size are noted. The data chunk may precede the format chunk, so
            // the frame count has to wait until the block align is known.
            fDataOffset = static_cast<uint32_t>(position + 8);
            dataSize = size;
            dataKnown = true;
        }
        else if (isId(chunk, "fmt "))
        {
            if (formatKnown)
                throw Exception("Invalid WAV file (found more than one format chunk)");
            if (size < 16)
                throw Exception("Invalid WAV file (format chunk too small)");
            const uint32_t payload = static_cast<uint32_t>(position + 8);
            // Zero-filled because a 16-byte chunk supplies only the first 16 bytes; the reads
            // below take no more than the chunk's size claims.
            uint8_t format[40] = {};
            fByteReader->read(payload, 16, format);
            if (size >= 18)
                fByteReader->read(payload + 16, 2, format + 16);
            uint16_t tag = readU16LE(format);
            // The extension is read only when the chunk holds it; a shorter
            // extensible chunk is refused below as too small.
            if (tag == 0xFFFE && size >= 40)
                fByteReader->read(payload + 18, 22, format + 18);
            // A count above 32767 turns negative in this cast and cannot pass the channel check
            // below.
            fNumChannels = static_cast<int16_t>(readU16LE(format + 2));
            fSampleRate = readI32LE(format + 4);
            // A rate of 0 or below (the field is unsigned; above 2^31 it reads negative) cannot time a sample, and
            // one beyond what recordings use is a damaged or hostile header.
            if (fSampleRate <= 0)
                throw Exception("Invalid WAV file (sample rate is not a positive number)");
            if (!isAudioFileRate(fSampleRate))
                throw Exception("Invalid WAV file (" + audioFileRateRefusal(fSampleRate) + ")");
            fBlockAlign = static_cast<int16_t>(readU16LE(format + 12));
            const uint16_t bits = readU16LE(format + 14);
            fBitsPerSample = static_cast<int16_t>(bits);
            if (bits == 0 || bits > 32)
                throw Exception("Invalid WAV file (unsupported bit resolution)");
            // Bits are rounded up to whole bytes: 12-bit stereo needs 2 * 2 = 4. A 24-bit stereo
            // file stored in 4-byte slots has a block align of 8, not 6, and is refused.
            if (((bits + 7) / 8) * fNumChannels != fBlockAlign)
                throw Exception("Invalid WAV file (invalid block align)");
            // No channel (which the block-align check lets through with a
            // block align of 0) and counts the reads cannot hold are refused
            // before anything divides by them.
            if (fNumChannels < 1 || fNumChannels > kMaxChannels || fNumChannels > kMaxAudioFileChannels)
                throw Exception("Invalid WAV file (unsupported channel count)");
            fIsFloat = false;
            fIsBigEndian = false;
            fIsUnsigned8Bit = true;
            if (tag == 0xFFFE)
            {
                const int16_t extensionSize = static_cast<int16_t>(readU16LE(format + 16));
                if (size < 40 || extensionSize < 22)
                    throw Exception("Invalid WAV file (format chunk too small)");
                if (std::memcmp(format + 25, kSubFormatBase, 15) != 0)
                    throw Exception("Cannot read WAV file (unsupported waveex sub-format)");
                // The first sub-format byte replaces the extensible tag, so such files go through
                // the same tag checks as plain ones.
                tag = format[24];
            }
            formatKnown = true;
            if (tag == 3)
            {
                if (bits != 32)
                    throw Exception("Cannot read WAV file (unsupported float format)");
                fIsFloat = true;
            }
            else if (tag != 1)
            {
                throw Exception("Cannot read WAV file (unsupported format tag)");
            }
        }
        // Chunks are padded to an even length that the size field leaves out: a size of 5 advances
        // by 8 + 5 + 1 = 14. Without the pad byte, the next header would be read one byte early.
        const int64_t next = position + 8 + size + (size & 1);
        if (next <= position)
            break;
        position = next;
    }
    if (!formatKnown)
        throw Exception("Invalid WAV file (missing format chunk)");
    if (!dataKnown)
        throw Exception("Invalid WAV file (missing data chunk)");
    // Rounds down, dropping a trailing partial frame: 1003 bytes at a block align of 4 give 250
    // frames. The divisor is at least 1, because a known format has passed the channel, bits and
    // block-align checks.
    fLengthInFrames = dataSize / fBlockAlign;
}

WAVReader::~WAVReader() = default;
} // namespace OrboAudioFiles
