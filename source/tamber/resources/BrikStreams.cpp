/*
 * Implements the stack of streams that delivers a pack's bytes, from the open file at the bottom
 * to the decoded block at the top. A read passes down to the file, and the bytes are checked or
 * unscrambled on the way back. Only the file stream stores read positions, one per thread; the
 * others compute theirs from it, so moving one stream also moves, for that thread, the others over
 * the same file stream. A caller that alternates between two windows must therefore set the
 * position at each switch. Composite streams build their layers on first use.
 */
#include "tamber/resources/BrikStreams.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "platform/common/StringReadWrite.h"
#include "tamber/resources/BrikFormat.h"
#include "utilities/CRC32.h"
#include "utilities/Exceptions.h"

namespace
{

constexpr int32_t kChunkSize = 65536;

constexpr char kFileSeekError[] = "Seek error (file position unreachable)";
constexpr char kFileEndError[] = "End of file error (trying to read beyond end of file)";
constexpr char kSeekError[] = "Seek error (position unreachable)";
constexpr char kEndError[] = "End of file error (trying to read beyond end of data)";

std::atomic<int64_t> gNextFileStreamId{0};

// The calling thread's position in every file stream it has touched, by stream id.
std::unordered_map<int64_t, int64_t>& threadPositions()
{
    // A stream id this thread has not used yet gets an entry with value 0 through operator[], so a
    // new thread starts at the beginning of the file.
    thread_local std::unordered_map<int64_t, int64_t> positions;
    return positions;
}

// True when [position, position + count) lies inside [0, size); safe from overflow.
bool rangeInside(int64_t position, int32_t count, int64_t size)
{
    return position >= 0 && count >= 0 && position <= size && count <= size - position;
}

} // namespace

// ---------------------------------------------------------------------------------------------

cBrikFileInputStream::cBrikFileInputStream(const OrboFiles::Path& path, OrboFiles::ReadOnlyFile* file)
    : path(path), file(file), size(file->getSize()), id(gNextFileStreamId.fetch_add(1))
{
}

cBrikFileInputStream::~cBrikFileInputStream()
{
    // Ids are never reused, so only this thread's entry can be dropped; other threads keep theirs
    // until they end.
    threadPositions().erase(id);
}

int64_t cBrikFileInputStream::getSize()
{
    return size;
}

int64_t cBrikFileInputStream::getPosition()
{
    return threadPositions()[id];
}

OrboFiles::Path cBrikFileInputStream::getPath()
{
    return path;
}

int64_t cBrikFileInputStream::getFileOffset()
{
    return getPosition();
}

void cBrikFileInputStream::setPosition(int64_t position)
{
    if (position < 0 || position > size)
        throw xRZEOFException(kFileSeekError);
    threadPositions()[id] = position;
}

void cBrikFileInputStream::read(int32_t count, void* buffer)
{
    int64_t& position = threadPositions()[id];
    readAt(position, count, buffer);
    // The advance comes after readAt, so a read that throws leaves the position where it was.
    position += count;
}

void cBrikFileInputStream::readAt(int64_t position, int32_t count, void* buffer)
{
    if (position < 0)
        throw xRZEOFException(kFileSeekError);
    if (!rangeInside(position, count, size))
        throw xRZEOFException(kFileEndError);
    if (count > 0)
        file->read(position, count, buffer);
}

// ---------------------------------------------------------------------------------------------

cBrikPartialInputStream::cBrikPartialInputStream(iBrikInputStream* parent, int64_t offset, int64_t size)
    : parent(parent), offset(offset), size(size)
{
    // A window must lie inside its parent: a stored size larger than the data that holds it is
    // forged or damaged, and would otherwise only show as a failed read far into the window.
    if (size < 0)
        throw xRZEOFException(kSeekError);
    parent->setPosition(offset); // refuses an offset outside the parent
    // The seek above has proved that offset lies between 0 and the parent's size, so this
    // subtraction cannot overflow.
    if (size > parent->getSize() - offset)
        throw xRZEOFException(kSeekError);
}

cBrikPartialInputStream::cBrikPartialInputStream(std::shared_ptr<iBrikInputStream> parent, int64_t offset, int64_t size)
    : cBrikPartialInputStream(parent.get(), offset, size)
{
    parentOwner = std::move(parent);
}

int64_t cBrikPartialInputStream::getSize()
{
    return size;
}

int64_t cBrikPartialInputStream::getPosition()
{
    // Can be negative: for a window at offset 100 of a file stream where this thread stands at 40,
    // the result is -60, which checkRange refuses.
    return parent->getPosition() - offset;
}

OrboFiles::Path cBrikPartialInputStream::getPath()
{
    return parent->getPath();
}

int64_t cBrikPartialInputStream::getFileOffset()
{
    return parent->getPosition();
}

void cBrikPartialInputStream::setPosition(int64_t position)
{
    if (position < 0 || position > size || position > std::numeric_limits<int64_t>::max() - offset)
        throw xRZEOFException(kSeekError);
    parent->setPosition(offset + position);
}

void cBrikPartialInputStream::checkRange(int64_t position, int32_t count)
{
    // A thread that never positioned this window may sit before it in the parent: never read
    // bytes outside the window.
    if (position < 0)
        throw xRZEOFException(kSeekError);
    if (!rangeInside(position, count, size))
        throw xRZEOFException(kEndError);
}

void cBrikPartialInputStream::read(int32_t count, void* buffer)
{
    checkRange(getPosition(), count);
    parent->read(count, buffer);
}

void cBrikPartialInputStream::readAt(int64_t position, int32_t count, void* buffer)
{
    checkRange(position, count);
    if (position > std::numeric_limits<int64_t>::max() - offset)
        throw xRZEOFException(kSeekError);
    parent->readAt(offset + position, count, buffer);
}

// ---------------------------------------------------------------------------------------------

cBrikCRCInputStream::cBrikCRCInputStream(iBrikInputStream* parent, bool checkNow)
    : cBrikPartialInputStream(parent, 0, parent->getSize() - 4)
{
    // The base constructor has already refused a parent shorter than 4 bytes, whose window size
    // would come out negative.
    if (checkNow)
    {
        setPosition(0);
        std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(size, kChunkSize)));
        for (int64_t done = 0; done < size;)
        {
            const auto count = static_cast<int32_t>(std::min<int64_t>(size - done, kChunkSize));
            read(count, chunk.data());
            done += count;
        }
        read(0, nullptr); // an empty frame still compares its CRC
    }
    // A full check leaves the position at the end, so reading must start over. checkedPosition
    // stays where it is, and later reads of the verified data skip the CRC.
    setPosition(0);
}

void cBrikCRCInputStream::readChecked(int32_t count, uint8_t* buffer)
{
    parent->read(count, buffer);
    // Feeding the previous result back in makes the CRC independent of how the data is split into
    // reads, provided that the bytes come in order and once each.
    crc = crc32(buffer, buffer + count, crc);
}

// Splits a request at checkedPosition, the end of the data already in the CRC. With 40 bytes
// checked, a read of 20 at 30 takes 10 bytes plainly and 10 through the CRC, leaving
// checkedPosition at 50. A read of 20 at 60 instead runs bytes 40 to 59 through the CRC first and
// ends with checkedPosition at 80.
void cBrikCRCInputStream::read(int32_t count, void* buffer)
{
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t position = getPosition();
    checkRange(position, count);

    // Bytes checked before are read again without checking.
    if (position < checkedPosition)
    {
        const auto n = static_cast<int32_t>(std::min<int64_t>(count, checkedPosition - position));
        parent->read(n, out);
        count -= n;
        out += n;
        position += n;
        // Reaching checkedPosition exactly falls through, so a repeated read up to the end of a
        // corrupt frame compares and throws again.
        if (position < checkedPosition)
            return;
    }

    // A reader that skipped ahead leaves a gap the CRC has not seen: check it first, or the final
    // comparison would fail for sound data.
    if (position > checkedPosition)
    {
        parent->setPosition(checkedPosition);
        std::vector<uint8_t> gap(static_cast<size_t>(std::min<int64_t>(position - checkedPosition, kChunkSize)));
        while (checkedPosition < position)
        {
            const auto n = static_cast<int32_t>(std::min<int64_t>(position - checkedPosition, kChunkSize));
            readChecked(n, gap.data());
            checkedPosition += n;
        }
    }

    if (count > 0)
        readChecked(count, out);
    checkedPosition = position + count;
    verifyAtEnd();
}

void cBrikCRCInputStream::verifyAtEnd()
{
    if (verified || checkedPosition != size)
        return;
    uint8_t stored[4];
    parent->read(4, stored);
    parent->setPosition(size); // the frame's CRC is not part of the data: stay at its end
    uint32_t expected = 0;
    readUInt32(stored, stored + 4, expected);
    // The caller's buffer is already filled when this throws, and verified stays false.
    if (expected != crc)
        throw xRZFormatException("CRC error (data is corrupt)");
    verified = true;
}

void cBrikCRCInputStream::readAt(int64_t, int32_t, void*)
{
    throw xRZException("Random access not support by stream");
}

// ---------------------------------------------------------------------------------------------

cBrikXOrInputStream::cBrikXOrInputStream(iBrikInputStream* parent) : parent(parent)
{
    setPosition(0);
}

int64_t cBrikXOrInputStream::getSize()
{
    return parent->getSize();
}

int64_t cBrikXOrInputStream::getPosition()
{
    return parent->getPosition();
}

OrboFiles::Path cBrikXOrInputStream::getPath()
{
    return parent->getPath();
}

int64_t cBrikXOrInputStream::getFileOffset()
{
    return parent->getPosition();
}

void cBrikXOrInputStream::setPosition(int64_t position)
{
    // The key of a byte follows from its position alone, so there is no generator state to move.
    parent->setPosition(position);
}

void cBrikXOrInputStream::read(int32_t count, void* buffer)
{
    // Taken before the read, which advances the parent; the keys must start from the first byte's
    // position.
    const int64_t position = parent->getPosition();
    parent->read(count, buffer);
    brikScramble(static_cast<uint8_t*>(buffer), static_cast<size_t>(count), position);
}

void cBrikXOrInputStream::readAt(int64_t, int32_t, void*)
{
    throw xRZException("Random access not support by stream");
}

// ---------------------------------------------------------------------------------------------

cBrikCompositeInputStream::cBrikCompositeInputStream(iBrikInputStream* parent) : parent(parent) {}

cBrikCompositeInputStream::~cBrikCompositeInputStream() = default;

iBrikInputStream& cBrikCompositeInputStream::getTop()
{
    iBrikInputStream* current = top.load(std::memory_order_acquire);
    if (current == nullptr)
    {
        std::lock_guard<std::mutex> lock(openMutex);
        // Another thread may have finished opening while this one waited for the lock, and
        // building twice would replace layers already in use.
        current = top.load(std::memory_order_acquire);
        if (current == nullptr)
        {
            // If open throws, top stays null and the next call tries again from the descriptor.
            open();
            current = top.load(std::memory_order_acquire);
        }
    }
    return *current;
}

// Layers go on from the last descriptor character to the first. For "Cx" the payload starts at
// byte 3, the scrambling layer sits on the window and the CRC layer on top, so the CRC covers the
// unscrambled bytes and its stored word is scrambled too. An empty descriptor leaves the window
// itself as the top.
void cBrikCompositeInputStream::open()
{
    std::string descriptor;
    parent->setPosition(0);
    for (;;)
    {
        uint8_t byte = 0;
        parent->read(1, &byte);
        if (byte == 0)
            break;
        // Every layer adds a level of calls to each read; no real block needs more than a few.
        if (descriptor.size() == kBrikMaxLayers)
            throw xRZFormatException("Invalid format (invalid composite stream format)");
        descriptor.push_back(static_cast<char>(byte));
    }

    const auto n = static_cast<int64_t>(descriptor.size());
    auto newWindow = std::make_unique<cBrikPartialInputStream>(parent, n + 1, parent->getSize() - n - 1);
    std::vector<std::shared_ptr<iBrikInputStream>> newLayers;
    iBrikInputStream* newTop = newWindow.get();
    for (auto c = descriptor.rbegin(); c != descriptor.rend(); ++c)
    {
        std::shared_ptr<iBrikInputStream> layer;
        switch (*c)
        {
        case kBrikLayerCRCChecked:
            // Reads the whole payload right here, so damage is reported by the operation that
            // opened the block.
            layer = std::make_shared<cBrikCRCInputStream>(newTop, true);
            break;
        case kBrikLayerCRCLazy:
            layer = std::make_shared<cBrikCRCInputStream>(newTop, false);
            break;
        case kBrikLayerScrambled:
            layer = std::make_shared<cBrikXOrInputStream>(newTop);
            break;
        default:
            throw xRZFormatException("Invalid format (invalid composite stream format)");
        }
        newLayers.push_back(layer);
        newTop = layer.get();
    }
    // The members change only after the whole stack was built, so a throw above leaves them
    // untouched. Moving the owners does not move the objects, so the raw pointers between layers
    // stay valid.
    window = std::move(newWindow);
    layers = std::move(newLayers);
    // Stored last: the release pairs with the acquire in getTop, so a thread that sees top also
    // sees the finished layers.
    top.store(newTop, std::memory_order_release);
}

int64_t cBrikCompositeInputStream::getSize()
{
    return getTop().getSize();
}

int64_t cBrikCompositeInputStream::getPosition()
{
    return getTop().getPosition();
}

OrboFiles::Path cBrikCompositeInputStream::getPath()
{
    return getTop().getPath();
}

int64_t cBrikCompositeInputStream::getFileOffset()
{
    return getTop().getFileOffset();
}

void cBrikCompositeInputStream::setPosition(int64_t position)
{
    // Opening the block places only the thread that opened it, so another thread needs this call
    // before its first read.
    getTop().setPosition(position);
}

void cBrikCompositeInputStream::read(int32_t count, void* buffer)
{
    getTop().read(count, buffer);
}

void cBrikCompositeInputStream::readAt(int64_t position, int32_t count, void* buffer)
{
    // Can succeed only for a block with no layers, as both layer types refuse random access.
    getTop().readAt(position, count, buffer);
}

// ---------------------------------------------------------------------------------------------

cBrikInternalFileInputStream::cBrikInternalFileInputStream(std::shared_ptr<cBrikPartialInputStream> entry)
    : cBrikCompositeInputStream(entry.get()), entry(std::move(entry))
{
}
