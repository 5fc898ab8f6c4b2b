#pragma once
// Uncompressed audio files read by random access: a RIFF/WAVE header parser
// and frame reads as floats in -1..1 or as integers at the file's own width.
// Bytes come through a small byte-source interface, so the reader knows
// nothing of files, resources or streams.
//
// Reads keep no position (each names its first frame), work through a fixed
// 8192-byte area on the stack and never allocate. One reader and its byte
// source are used by one thread at a time.

#include <cstdint>
#include <exception>
#include <string>

namespace OrboAudioFiles
{
/** A refused file; thrown directly, without the logging throw. */
class Exception : public std::exception
{
public:
    explicit Exception(std::string message) : message(std::move(message)) {}
    ~Exception() override;
    const char* what() const noexcept override { return message.c_str(); }

private:
    std::string message;
};

/** A source of bytes by absolute offset. */
class ByteReader
{
public:
    /** Copies count bytes from offset into destination; throws when it cannot deliver all of them. */
    virtual void read(uint32_t offset, uint32_t count, void* destination) = 0;
    virtual ~ByteReader();
};

/** Random-access frame reads of one audio file. */
class AudioReader
{
public:
    virtual int getLengthInFrames() const = 0;
    virtual int getNumChannels() const = 0;
    virtual double getSampleRate() const = 0;
    virtual bool isFloat() const = 0;
    virtual int getBitsPerSample() const = 0;
    /** Writes frameCount x channels floats in -1..1, channels interleaved; nothing for a count of 0 or less. */
    virtual void readInterleaved(int startFrame, int frameCount, float* destination) = 0;
    /** Writes frameCount x channels integers at the file's own width (float data at the 24-bit scale). */
    virtual void readInterleavedInt(int startFrame, int frameCount, int32_t* destination) = 0;
    virtual ~AudioReader();
    /** The byte offset one past the last whole frame the header claims (64 bits: header values are outside input). */
    virtual int64_t getDataEnd() const = 0;
};

/** Reads uncompressed sample data of either byte order from the stream description in its fields. */
class AudioReaderCommon : public AudioReader
{
public:
    int getLengthInFrames() const override { return fLengthInFrames; }
    int getNumChannels() const override { return fNumChannels; }
    double getSampleRate() const override { return static_cast<double>(fSampleRate); }
    bool isFloat() const override { return fIsFloat; }
    int getBitsPerSample() const override { return fBitsPerSample; }
    void readInterleaved(int startFrame, int frameCount, float* destination) override;
    void readInterleavedInt(int startFrame, int frameCount, int32_t* destination) override;
    int64_t getDataEnd() const override
    {
        return static_cast<int64_t>(fDataOffset) + static_cast<int64_t>(fBlockAlign) * fLengthInFrames;
    }

protected:
    explicit AudioReaderCommon(ByteReader* byteReader) : fByteReader(byteReader) {}

    /** Reads count bytes of frames from frame on (offset computed in 64 bits; beyond 4 GiB is refused). */
    void readFrameBytes(int64_t frame, uint32_t count, void* destination);

    ByteReader* fByteReader;
    int32_t fSampleRate = 0;
    int32_t fLengthInFrames = 0;
    bool fIsFloat = false;
    bool fIsBigEndian = false;
    bool fIsUnsigned8Bit = true;
    int16_t fBitsPerSample = 0;
    int16_t fNumChannels = 0;
    int16_t fBlockAlign = 0;
    uint32_t fDataOffset = 0;
};

/** A RIFF/WAVE file: integer PCM of 1 to 32 bits, 32-bit IEEE float, plain or extensible. */
class WAVReader : public AudioReaderCommon
{
public:
    /** Parses the header through byteReader (kept, not owned); throws Exception on any refusal. */
    explicit WAVReader(ByteReader* byteReader);
    ~WAVReader() override;
};

/** The channel counts the reads handle: every piece of the working area then holds a frame. */
constexpr int kMaxChannels = 2048;
} // namespace OrboAudioFiles
