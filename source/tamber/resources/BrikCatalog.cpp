/*
 * Turns a Brik pack into a name-sorted list of entries and opens those entries on request.
 * Construction loads the table of contents first and checks the folder ranges second, an order
 * that matters because unusableFolder is indexed like the sorted list. Later calls only read this
 * state, and opening an entry makes a new window over the pack's stream. A folder leads to a
 * further catalog one level deeper, a file to a decoding stream.
 */
#include "tamber/resources/BrikCatalog.h"

#include <algorithm>

#include "platform/common/StringReadWrite.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"

namespace
{

uint32_t wordFromBytes(const uint8_t (&bytes)[4])
{
    uint32_t value = 0;
    readUInt32(bytes, bytes + 4, value);
    return value;
}

bool nameLess(const cBrikEntryInfo& a, const cBrikEntryInfo& b)
{
    // The binary search in find works only while it orders names exactly as the sort did, so both
    // take this function.
    return wcsicmpString(a.name, b.name) < 0;
}

} // namespace

cBrikCatalog::cBrikCatalog(iBrikInputStream* stream) : stream(stream), depth(0)
{
    readTableOfContents();
    checkFolderRanges();
}

// The raw pointer is taken from the parameter before the move empties it, which relies on stream
// being declared ahead of streamOwner.
cBrikCatalog::cBrikCatalog(std::shared_ptr<iBrikInputStream> stream, int depth)
    : stream(stream.get()), streamOwner(std::move(stream)), depth(depth)
{
    readTableOfContents();
    checkFolderRanges();
}

cBrikCatalog::~cBrikCatalog() = default;

void cBrikCatalog::readTableOfContents()
{
    uint8_t word[4];
    stream->setPosition(0);
    stream->read(4, word);
    if (wordFromBytes(word) != kBrikMagic)
        throw xRZFormatException("Invalid format (not Brik file)");

    packSize = stream->getSize();
    stream->setPosition(packSize - 4);
    stream->read(4, word);
    const uint32_t tableSize = wordFromBytes(word);
    if (tableSize > kBrikMaxTableSize)
        throw xRZFormatException("Invalid format (invalid table of contents size)");

    // With a 1000-byte pack and a table size of 96, the table covers bytes 900 to 995 and its size
    // word 996 to 999. A table size larger than the pack makes dataEnd negative, which the
    // window's constructor refuses.
    dataEnd = packSize - 4 - tableSize;
    cBrikPartialInputStream table(stream, dataEnd, tableSize);
    cBrikCompositeInputStream decoded(&table);
    const int64_t payloadSize = decoded.getSize();
    if (payloadSize <= 0)
        return;

    std::vector<uint8_t> payload(static_cast<size_t>(payloadSize));
    decoded.setPosition(0);
    decoded.read(static_cast<int32_t>(payloadSize), payload.data());
    entries = parseBrikTableOfContents(payload.data(), payload.size());
    // Equal names keep their stored order, so find returns the one stored first.
    std::stable_sort(entries.begin(), entries.end(), nameLess);
}

void cBrikCatalog::checkFolderRanges()
{
    // A folder must lie in this pack's data area, clear of its magic and table, so a nested pack
    // is always smaller than its container and can never be the container itself; and folders
    // must not overlap, so that a walk of all folders reads every byte a bounded number of times
    // instead of revisiting one nested pack through many entries.
    unusableFolder.assign(entries.size(), false);
    std::vector<size_t> folders;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const cBrikEntryInfo& e = entries[i];
        if (!e.isFolder())
            continue;
        // A range outside the pack fails with the stream's seek or end-of-file error when opened.
        if (e.dataOffset < 0 || e.dataSize < 0 || e.dataOffset > packSize || e.dataSize > packSize - e.dataOffset)
            continue;
        // If packSize is 1000 and dataEnd 900, a folder of 60 bytes at 850 fits the pack but is
        // marked, because 60 exceeds the 50 bytes left before the table.
        if (e.dataOffset < 4 || e.dataSize > dataEnd - e.dataOffset)
            unusableFolder[i] = true;
        else
            folders.push_back(i);
    }
    std::sort(folders.begin(), folders.end(),
              [this](size_t a, size_t b) { return entries[a].dataOffset < entries[b].dataOffset; });
    // Comparing neighbours is enough: a folder that reaches into a later one also reaches into the
    // next. For [10,100), [20,30) and [50,60) the first two are marked, and the third stays usable
    // because the folder overlapping it is refused.
    for (size_t k = 1; k < folders.size(); ++k)
    {
        const cBrikEntryInfo& before = entries[folders[k - 1]];
        const cBrikEntryInfo& after = entries[folders[k]];
        if (after.dataOffset < before.dataOffset + before.dataSize)
            unusableFolder[folders[k - 1]] = unusableFolder[folders[k]] = true;
    }
}

int32_t cBrikCatalog::getCount() const
{
    return static_cast<int32_t>(entries.size());
}

cBrikEntryInfo cBrikCatalog::getEntry(int32_t index) const
{
    return entries.at(static_cast<size_t>(index));
}

int32_t cBrikCatalog::find(const std::wstring& name) const
{
    cBrikEntryInfo key;
    key.name = name;
    const auto found = std::lower_bound(entries.begin(), entries.end(), key, nameLess);
    if (found == entries.end() || wcsicmpString(found->name, name) != 0)
        return -1;
    return static_cast<int32_t>(found - entries.begin());
}

std::unique_ptr<cBrikPartialInputStream> cBrikCatalog::openPartialStream(int32_t index) const
{
    const cBrikEntryInfo& e = entries.at(static_cast<size_t>(index));
    if (streamOwner)
        return std::make_unique<cBrikPartialInputStream>(streamOwner, e.dataOffset, e.dataSize);
    return std::make_unique<cBrikPartialInputStream>(stream, e.dataOffset, e.dataSize);
}

std::unique_ptr<cBrikInternalSubCatalog> cBrikCatalog::openSubCatalog(int32_t index) const
{
    const cBrikEntryInfo& e = entries.at(static_cast<size_t>(index));
    if (!e.isFolder() || unusableFolder[static_cast<size_t>(index)])
        throw xRZFormatException("Invalid format (invalid folder entry)");
    if (depth + 1 > kBrikMaxNestingDepth)
        throw xRZFormatException("Invalid format (folders nested too deeply)");
    return std::make_unique<cBrikInternalSubCatalog>(openPartialStream(index), depth + 1);
}

std::unique_ptr<cBrikInternalFileInputStream> cBrikCatalog::openFile(int32_t index) const
{
    // The layered block is not read here, so a bad descriptor or CRC shows up only when the
    // returned stream is used.
    return std::make_unique<cBrikInternalFileInputStream>(openPartialStream(index));
}

cBrikInternalSubCatalog::cBrikInternalSubCatalog(std::shared_ptr<cBrikPartialInputStream> entry, int depth)
    : cBrikCatalog(std::shared_ptr<iBrikInputStream>(std::move(entry)), depth)
{
}
