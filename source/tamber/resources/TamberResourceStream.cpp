#include "tamber/resources/TamberResourceStream.h"

#include <limits>

#include "utilities/StringUtils.h"

cRZBrikResourceFile::cRZBrikResourceFile(std::shared_ptr<scRZResourceInputStreamParent> holder,
                                         std::shared_ptr<iBrikInputStream> stream)
    : holder(std::move(holder)), stream(std::move(stream))
{
}

int32_t cRZBrikResourceFile::getSize()
{
    const int64_t size = stream->getSize();
    if (size < 0 || size > std::numeric_limits<int32_t>::max())
        return 0;
    return static_cast<int32_t>(size);
}

void cRZBrikResourceFile::setPosition(int32_t position)
{
    stream->setPosition(static_cast<int64_t>(position));
}

void cRZBrikResourceFile::read(int32_t count, void* buffer)
{
    stream->read(count, buffer);
}

void cRZBrikResourceFile::readAt(int32_t position, int32_t count, void* buffer)
{
    stream->readAt(static_cast<int64_t>(position), count, buffer);
}

void cRZBrikResourceFile::getFileLocation(uint32_t* offsetHigh, uint32_t* offsetLow, uint32_t bufferLength,
                                          wchar_t* buffer)
{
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
    const int32_t size = stream.getSize();
    out.reserve(static_cast<size_t>(size) + 1);
    out.resize(static_cast<size_t>(size));
    if (!out.empty())
    {
        stream.setPosition(0);
        stream.read(size, out.data());
    }
}

std::string readStreamToString(iRZResourceInputStream& stream)
{
    std::vector<char> bytes;
    readStreamToVector(stream, bytes);
    return std::string(bytes.begin(), bytes.end());
}
