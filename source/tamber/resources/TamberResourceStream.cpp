/*
 * Forwards resource reads to a Brik stream, while a holder beside it keeps alive the open file or
 * pack that the stream reads from. Plain files get the same pair, built here with a holder that
 * has no parent. The whole-stream readers leave the calling thread's position at the end of a
 * non-empty stream.
 */
#include "tamber/resources/TamberResourceStream.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "utilities/StringUtils.h"

cRZBrikResourceFile::cRZBrikResourceFile(std::shared_ptr<scRZResourceInputStreamParent> holder,
                                         std::shared_ptr<iBrikInputStream> stream)
    : holder(std::move(holder)), stream(std::move(stream))
{
}

int64_t cRZBrikResourceFile::getSize()
{
    return stream->getSize();
}

void cRZBrikResourceFile::setPosition(int64_t position)
{
    stream->setPosition(position);
}

void cRZBrikResourceFile::read(int32_t count, void* buffer)
{
    stream->read(count, buffer);
}

void cRZBrikResourceFile::readAt(int64_t position, int32_t count, void* buffer)
{
    stream->readAt(position, count, buffer);
}

void cRZBrikResourceFile::getFileLocation(uint32_t* offsetHigh, uint32_t* offsetLow, uint32_t bufferLength,
                                          wchar_t* buffer)
{
    // Made unsigned before the split: offset 0x100000010 gives high 1 and low 0x10.
    const auto offset = static_cast<uint64_t>(stream->getFileOffset());
    if (offsetHigh != nullptr)
        *offsetHigh = static_cast<uint32_t>(offset >> 32);
    if (offsetLow != nullptr)
        *offsetLow = static_cast<uint32_t>(offset);
    if (buffer != nullptr)
        copyToWideBuffer(stream->getPath().toString(), bufferLength, buffer);
}

iRZResourceInputStream* newFileResourceStream(const OrboFiles::Path& path)
{
    auto file = std::make_shared<OrboFiles::ReadOnlyFile>(path, false);
    // The stream gets only a raw pointer, taken before the move below empties file; from then on
    // the holder's share keeps the file open.
    auto stream = std::make_shared<cBrikFileInputStream>(path, file.get());
    auto holder = std::make_shared<scRZResourceInputStreamFileParent>(nullptr, std::move(file));
    return new cRZBrikResourceFile(std::move(holder), std::move(stream));
}

pResourceInputStream openFileResourceStream(const std::wstring& path)
{
    return pResourceInputStream(newFileResourceStream(OrboFiles::Path(path)));
}

void readStreamToVector(iRZResourceInputStream& stream, std::vector<char>& out)
{
    // Room for the bytes and a terminator must exist before anything is read.
    readStreamInto(stream, out, 1);
}

std::string readStreamToString(iRZResourceInputStream& stream)
{
    std::vector<char> bytes;
    readStreamToVector(stream, bytes);
    // Copied by range, so zero bytes inside the data are kept; both copies exist until return.
    return std::string(bytes.begin(), bytes.end());
}
