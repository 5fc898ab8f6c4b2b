/*
 * Builds Brik packs in memory and serialises them to a byte vector or a file. Entries are
 * collected in a tree of writers, with names and layers checked as they are added; no entry is
 * encoded until toBytes or writeFile hands a sink to writeTo. That pass runs front to back: magic,
 * entry data, table of contents, table size. Offsets and sizes are taken from how far the sink has
 * grown, so the table has to follow the data it describes.
 */
#include "tamber/resources/BrikWriter.h"

#include <stdexcept>

#include "utilities/CRC32.h"
#include "utilities/OrboFilesFile.h"
#include "utilities/StringUtils.h"
#include "utilities/Unicode.h"

void appendBrikUInt32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// 0x0000000100000002 becomes 01 00 00 00 02 00 00 00, which is not plain 64-bit little-endian
// order.
void appendBrikUInt64(std::vector<uint8_t>& out, uint64_t value)
{
    appendBrikUInt32(out, static_cast<uint32_t>(value >> 32));
    appendBrikUInt32(out, static_cast<uint32_t>(value));
}

void checkBrikLayers(const std::string& layers)
{
    if (layers.size() > kBrikMaxLayers)
        throw std::invalid_argument("too many layers: " + layers);
    for (char c : layers)
        if (c != kBrikLayerCRCChecked && c != kBrikLayerCRCLazy && c != kBrikLayerScrambled)
            throw std::invalid_argument("unknown layer character in: " + layers);
}

// Scrambling works in place and each checksum adds 4 bytes: 10 bytes under a single checksum layer
// give 1 + 1 + 10 + 4 = 16. Empty layers pass the check and give just the 0 and the data.
std::vector<uint8_t> encodeBrikLayeredBlock(const std::string& layers, std::span<const uint8_t> data)
{
    checkBrikLayers(layers);
    std::vector<uint8_t> stored(data.begin(), data.end());
    // The first character is the outermost layer, so it was applied first.
    for (char c : layers)
    {
        if (c == kBrikLayerScrambled)
            brikScramble(stored.data(), stored.size(), 0);
        else
            appendBrikUInt32(stored, crc32(stored.data(), stored.data() + stored.size(), 0));
    }
    std::vector<uint8_t> block(layers.begin(), layers.end());
    block.push_back(0);
    block.insert(block.end(), stored.begin(), stored.end());
    return block;
}

// The fixed part takes 56 bytes; the name follows it.
void appendBrikEntryRecord(std::vector<uint8_t>& out, const cBrikEntryInfo& entry)
{
    const std::string name = wStringToUtf8(entry.name);
    appendBrikUInt64(out, static_cast<uint64_t>(entry.dataOffset));
    appendBrikUInt64(out, static_cast<uint64_t>(entry.dataSize));
    appendBrikUInt32(out, entry.flags);
    appendBrikUInt32(out, entry.reserved1);
    appendBrikUInt32(out, entry.reserved2);
    appendBrikUInt64(out, entry.time1);
    appendBrikUInt64(out, entry.modifiedTime);
    appendBrikUInt64(out, entry.time3);
    // Counts UTF-8 bytes without the padding, so the padding has to be worked out again from this
    // length.
    appendBrikUInt32(out, static_cast<uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    // A 5-byte name gets 3 zeros; for an 8-byte name the outer % 4 turns 4 into 0, so no padding
    // is added.
    out.resize(out.size() + (4 - name.size() % 4) % 4, 0);
}

// ---------------------------------------------------------------------------------------------

/** Where a pack is written: bytes appended at the end, the end's offset known. */
struct cBrikPackWriter::Sink
{
    virtual void append(std::span<const uint8_t> bytes) = 0;
    virtual int64_t size() const = 0;
    virtual ~Sink() = default;
};

namespace
{

struct cMemorySink : cBrikPackWriter::Sink
{
    std::vector<uint8_t> bytes;
    void append(std::span<const uint8_t> more) override { bytes.insert(bytes.end(), more.begin(), more.end()); }
    int64_t size() const override { return static_cast<int64_t>(bytes.size()); }
};

struct cFileSink : cBrikPackWriter::Sink
{
    OrboFiles::ReadWriteFile& file;
    // Counted here rather than asked of the file: writing starts at offset 0 and each chunk moves
    // it on.
    int64_t end = 0;
    explicit cFileSink(OrboFiles::ReadWriteFile& file) : file(file) {}
    void append(std::span<const uint8_t> more) override
    {
        // The length is passed as int32_t, so large blocks are split: 40 MiB goes out as 16, 16
        // and 8 MiB.
        constexpr size_t kChunk = 1 << 24;
        for (size_t done = 0; done < more.size();)
        {
            const size_t n = std::min(kChunk, more.size() - done);
            file.write(end, static_cast<int32_t>(n), more.data() + done);
            end += static_cast<int64_t>(n);
            done += n;
        }
    }
    int64_t size() const override { return end; }
};

std::vector<uint8_t> readWholeFile(const OrboFiles::Path& path)
{
    OrboFiles::ReadOnlyFile file(path, false);
    const int64_t size = file.getSize();
    // The read length is an int32_t too; a larger size would not survive the cast below.
    if (size > 0x7FFFFFFF)
        throw std::invalid_argument("file too large for one pack entry");
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (size > 0)
        file.read(0, static_cast<int32_t>(size), data.data());
    return data;
}

} // namespace

// One entry with one origin for its content: writeTo looks at folder first, then source, and
// otherwise stores data, which may be empty.
struct cBrikPackWriter::Item
{
    cBrikEntryInfo info;
    std::string layers;
    std::vector<uint8_t> data;
    OrboFiles::Path source;                  // when not empty, the data is read from here
    std::unique_ptr<cBrikPackWriter> folder; // set for folders
};

cBrikPackWriter::cBrikPackWriter(std::string tableLayers) : tableLayers(std::move(tableLayers))
{
    // Checks the member, because the parameter of the same name has been moved from.
    checkBrikLayers(this->tableLayers);
}

// Defined here because destroying items needs the complete Item type, which the header only
// declares.
cBrikPackWriter::~cBrikPackWriter() = default;

void cBrikPackWriter::checkNewName(const std::wstring& name) const
{
    if (name.empty() || name == L"." || name == L".." || name.find(L'/') != std::wstring::npos)
        throw std::invalid_argument("invalid entry name: " + wStringToUtf8(name));
    // The limit applies to the encoded name, so a character such as é counts as two.
    if (wStringToUtf8(name).size() > kBrikMaxNameLength)
        throw std::invalid_argument("entry name too long: " + wStringToUtf8(name));
    // Looks at this folder's entries only; the same name may appear again in another folder.
    for (const auto& item : items)
        if (wcsicmpString(item->info.name, name) == 0)
            throw std::invalid_argument("two entries named alike (case ignored): " + wStringToUtf8(name));
}

void cBrikPackWriter::addFile(const std::wstring& name, std::vector<uint8_t> data, const std::string& layers,
                              uint64_t modifiedTime)
{
    checkNewName(name);
    checkBrikLayers(layers);
    auto item = std::make_unique<Item>();
    item->info.name = name;
    item->info.modifiedTime = modifiedTime;
    item->layers = layers;
    item->data = std::move(data);
    items.push_back(std::move(item));
}

void cBrikPackWriter::addFile(const std::wstring& name, const OrboFiles::Path& source, const std::string& layers,
                              uint64_t modifiedTime)
{
    addFile(name, std::vector<uint8_t>{}, layers, modifiedTime);
    // The call above has just appended the entry, so back() is the new one. The file is opened
    // anew at each write, so its content at that time is what counts.
    items.back()->source = source;
}

cBrikPackWriter& cBrikPackWriter::addFolder(const std::wstring& name, uint64_t modifiedTime)
{
    checkNewName(name);
    auto item = std::make_unique<Item>();
    item->info.name = name;
    item->info.flags = kBrikFolderFlag;
    item->info.modifiedTime = modifiedTime;
    item->folder = std::make_unique<cBrikPackWriter>(tableLayers);
    // The nested writer lives on the heap, so this reference stays good when items grows or the
    // Item pointer moves.
    cBrikPackWriter& folder = *item->folder;
    items.push_back(std::move(item));
    return folder;
}

void cBrikPackWriter::writeTo(Sink& sink) const
{
    // Offsets count from this pack's own magic, not from the sink's beginning. The first entry has
    // offset 4 in a nested pack as well, wherever that pack lies in its parent.
    const int64_t start = sink.size();
    std::vector<uint8_t> magic;
    appendBrikUInt32(magic, kBrikMagic);
    sink.append(magic);

    std::vector<uint8_t> records;
    for (const auto& item : items)
    {
        cBrikEntryInfo info = item->info;
        info.dataOffset = sink.size() - start;
        if (item->folder)
            item->folder->writeTo(sink);
        else if (!item->source.isEmpty())
            sink.append(encodeBrikLayeredBlock(item->layers, readWholeFile(item->source)));
        else
            sink.append(encodeBrikLayeredBlock(item->layers, item->data));
        // For a folder this spans the whole nested pack, from its magic to its table size.
        info.dataSize = sink.size() - start - info.dataOffset;
        appendBrikEntryRecord(records, info);
    }

    const std::vector<uint8_t> table = encodeBrikLayeredBlock(tableLayers, records);
    if (table.size() > kBrikMaxTableSize)
        throw std::invalid_argument("table of contents too large");
    sink.append(table);
    std::vector<uint8_t> tableSize;
    // Comes last so that the table can be found from the pack's end: the final 4 bytes tell how
    // far back it starts.
    appendBrikUInt32(tableSize, static_cast<uint32_t>(table.size()));
    sink.append(tableSize);
}

std::vector<uint8_t> cBrikPackWriter::toBytes() const
{
    cMemorySink sink;
    writeTo(sink);
    // A member of a local is not moved implicitly; without std::move the whole pack would be
    // copied.
    return std::move(sink.bytes);
}

void cBrikPackWriter::writeFile(const OrboFiles::Path& target) const
{
    OrboFiles::ExchangingFile file(target, OrboFiles::FileAttributes());
    cFileSink sink(file);
    writeTo(sink);
    // Reached only once the whole pack is written; an exception from writeTo skips it.
    file.commit();
}
