/*
 * Exercises cBrikCatalog against packs from three sources: bytes from cBrikPackWriter, bytes laid
 * out by hand with the helpers below, and a file written by the command line tool. A pack is a
 * magic word, the data area, a table block and the table's size in the last four bytes, so reading
 * starts from the end. Building a catalog reads and checks the table; an entry's own range is
 * checked only when openFile or openSubCatalog is called on it. The catalog takes a raw stream
 * pointer, so each test declares the pack's file before the catalog. Failure tests pin both the
 * exception type and its message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "BrikTestFiles.h"
#include "tamber/resources/BrikCatalog.h"
#include "tamber/resources/BrikWriter.h"
#include "utilities/Exceptions.h"

namespace
{

// The i / 257 term keeps the pattern from repeating every 256 bytes: with salt 0, byte 1 is 13 but
// byte 257 is 14. Data read from the wrong place, even a multiple of 256 away, therefore shows up
// in a comparison.
std::vector<uint8_t> counting(size_t size, int salt)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 13 + salt + i / 257);
    return data;
}

// Takes the length from the opened stream, not from the entry's dataSize, because dataSize counts
// the stored block with its layer header: "abc" without layers is stored as 4 bytes and read as 3.
std::vector<uint8_t> readEntry(const cBrikCatalog& catalog, int32_t index)
{
    auto stream = catalog.openFile(index);
    std::vector<uint8_t> out(static_cast<size_t>(stream->getSize()));
    stream->setPosition(0);
    stream->read(static_cast<int32_t>(out.size()), out.data());
    return out;
}

// Nothing is checked here, so tests can pass negative or oversized ranges. Offsets count from the
// pack's first byte; as the magic takes four bytes, the data area starts at offset 4.
cBrikEntryInfo entry(const std::wstring& name, int64_t offset, int64_t size, uint32_t flags = 0)
{
    cBrikEntryInfo e;
    e.name = name;
    e.dataOffset = offset;
    e.dataSize = size;
    e.flags = flags;
    return e;
}

// A pack by hand: magic, dataArea, the table block, then the table's size (or tableSizeWord when given).
std::vector<uint8_t> handMadePack(const std::vector<uint8_t>& dataArea, const std::vector<uint8_t>& tableBlock,
                                  int64_t tableSizeWord = -1)
{
    std::vector<uint8_t> pack;
    appendBrikUInt32(pack, kBrikMagic);
    pack.insert(pack.end(), dataArea.begin(), dataArea.end());
    pack.insert(pack.end(), tableBlock.begin(), tableBlock.end());
    // Any negative tableSizeWord means "use the real size", so a forged word can be zero or more
    // but not negative.
    appendBrikUInt32(pack, static_cast<uint32_t>(tableSizeWord < 0 ? static_cast<int64_t>(tableBlock.size()) : tableSizeWord));
    return pack;
}

// Writes the records in the order given, without sorting. With no layers the block is a single 0
// byte followed by the records, which is why tests that patch a table skip 1 byte first.
std::vector<uint8_t> tableOf(const std::vector<cBrikEntryInfo>& entries, const std::string& layers = "")
{
    std::vector<uint8_t> records;
    for (const auto& e : entries)
        appendBrikEntryRecord(records, e);
    return encodeBrikLayeredBlock(layers, records);
}

} // namespace

TEST(BrikCatalogTest, EveryEntryComesBackFromAWrittenPack)
{
    // The files below mix layer strings, including none at all, so one pack covers several ways of
    // storing an entry.
    cBrikPackWriter writer("xC");
    const auto big = counting(300000, 1);
    writer.addFile(L"Zeta.lua", brikBytes("return 1\n"), "", 7ull << 16);
    writer.addFile(L"big.bin", big, "xC", 8ull << 16);
    writer.addFile(L"lazy.txt", brikBytes("lazy"), "c");
    writer.addFile(L"empty", std::vector<uint8_t>{}, "C");
    writer.addFile(L"\u00c9t\u00e9.png", counting(1000, 2), "x");
    // addFolder hands back a reference to the nested writer, so files added through it later still
    // land in the pack. toBytes has to come after all of them.
    cBrikPackWriter& sub = writer.addFolder(L"Sub", 9ull << 16);
    sub.addFile(L"inner.txt", brikBytes("inner"), "Cx");
    sub.addFolder(L"deeper").addFile(L"deep.txt", brikBytes("deep"), "");
    cBrikTestFile f(writer.toBytes());

    cBrikCatalog catalog(f.stream.get());
    // Five files and the folder Sub make six; what lies inside Sub is listed only by its own
    // catalog.
    ASSERT_EQ(6, catalog.getCount());
    // Sorted by name, case ignored; the 'E' with accent sorts after the ASCII letters.
    const wchar_t* order[] = {L"big.bin", L"empty", L"lazy.txt", L"Sub", L"Zeta.lua", L"\u00c9t\u00e9.png"};
    for (int32_t i = 0; i < 6; ++i)
        EXPECT_EQ(order[i], catalog.getEntry(i).name);

    EXPECT_EQ(big, readEntry(catalog, catalog.find(L"BIG.BIN")));
    EXPECT_EQ(brikBytes("return 1\n"), readEntry(catalog, catalog.find(L"zeta.lua")));
    EXPECT_EQ(brikBytes("lazy"), readEntry(catalog, catalog.find(L"lazy.txt")));
    EXPECT_TRUE(readEntry(catalog, catalog.find(L"empty")).empty());
    // Only the ASCII letters change case here; the accented ones are spelled as stored, so this
    // makes no claim about folding them.
    EXPECT_EQ(counting(1000, 2), readEntry(catalog, catalog.find(L"\u00c9T\u00e9.PNG")));
    // A prefix of a stored name is no match, and neither is "zz", which would sort between two
    // existing entries.
    EXPECT_EQ(-1, catalog.find(L"big"));
    EXPECT_EQ(-1, catalog.find(L"zz"));
    EXPECT_EQ(8ull << 16, catalog.getEntry(catalog.find(L"big.bin")).modifiedTime);

    const int32_t subIndex = catalog.find(L"sub");
    const cBrikEntryInfo subInfo = catalog.getEntry(subIndex);
    EXPECT_TRUE(subInfo.isFolder());
    EXPECT_EQ(9ull << 16, subInfo.modifiedTime);
    auto subCatalog = catalog.openSubCatalog(subIndex);
    // Depth counts the folders entered from the outermost pack, which itself is at 0.
    EXPECT_EQ(1, subCatalog->getDepth());
    ASSERT_EQ(2, subCatalog->getCount());
    // Offsets in a nested pack count from the nested pack's first byte.
    const cBrikEntryInfo inner = subCatalog->getEntry(subCatalog->find(L"inner.txt"));
    // Strictly less, because the nested pack's own table and size word follow its data. An offset
    // counted from the outer pack would also start past the 300000 bytes of big.bin if that was
    // stored first.
    EXPECT_LT(inner.dataOffset + inner.dataSize, subInfo.dataSize);
    EXPECT_EQ(brikBytes("inner"), readEntry(*subCatalog, subCatalog->find(L"inner.txt")));
    auto deeper = subCatalog->openSubCatalog(subCatalog->find(L"DEEPER"));
    EXPECT_EQ(brikBytes("deep"), readEntry(*deeper, deeper->find(L"deep.txt")));

    // An entry stream and a nested catalog stay usable after the catalogs they came from are gone.
    auto stream = deeper->openFile(0);
    // Only the two nested catalogs go away; the outer catalog and the file stream below it are
    // still alive while the entry is read.
    subCatalog.reset();
    deeper.reset();
    std::vector<uint8_t> out(4);
    stream->setPosition(0);
    stream->read(4, out.data());
    EXPECT_EQ(brikBytes("deep"), out);
}

TEST(BrikCatalogTest, RecordsInAnyOrderAreFoundByName)
{
    std::vector<uint8_t> data;
    for (const std::string text : {"one", "two", "three"})
    {
        // Each block is one 0 byte plus the text, so the sizes are 4, 4 and 6 and the offsets 4, 8
        // and 12, as the records below state them.
        const auto block = encodeBrikLayeredBlock("", brikBytes(text));
        data.insert(data.end(), block.begin(), block.end());
    }
    // Stored as c, A, b: the catalog lists A, b, c.
    const auto pack = handMadePack(data, tableOf({entry(L"c", 4 + 4 + 4, 6), entry(L"A", 4, 4), entry(L"b", 4 + 4, 4)}));
    cBrikTestFile f(pack);
    cBrikCatalog catalog(f.stream.get());
    ASSERT_EQ(3, catalog.getCount());
    EXPECT_EQ(L"A", catalog.getEntry(0).name);
    EXPECT_EQ(L"c", catalog.getEntry(2).name);
    EXPECT_EQ(brikBytes("one"), readEntry(catalog, catalog.find(L"a")));
    EXPECT_EQ(brikBytes("two"), readEntry(catalog, catalog.find(L"B")));
    EXPECT_EQ(brikBytes("three"), readEntry(catalog, catalog.find(L"C")));
}

TEST(BrikCatalogTest, TableOfContentsSizeLimits)
{
    // A table that is one 0 byte: no layers, no entries.
    cBrikTestFile empty(handMadePack({}, {0}));
    EXPECT_EQ(0, cBrikCatalog(empty.stream.get()).getCount());

    // The largest table accepted: empty-named records and one padded-out final name fill it.
    const size_t payloadSize = kBrikMaxTableSize - 1;
    // Chosen so the sizes add up exactly: the empty-named records, one more fixed part and
    // lastName characters together make payloadSize. The remainder is always shorter than a fixed
    // part, so it fits in one final name.
    size_t lastName = (payloadSize - kBrikRecordFixedSize) % kBrikRecordFixedSize;
    std::vector<cBrikEntryInfo> entries((payloadSize - kBrikRecordFixedSize - lastName) / kBrikRecordFixedSize,
                                        entry(L"", 4, 0));
    entries.push_back(entry(std::wstring(lastName, L'z'), 4, 0));
    auto table = tableOf(entries);
    table.resize(kBrikMaxTableSize); // cuts the final name's padding only
    cBrikTestFile largest(handMadePack({}, table));
    // The empty names are all equal, yet each record counts: duplicates are neither merged nor
    // refused.
    EXPECT_EQ(static_cast<int32_t>(entries.size()), cBrikCatalog(largest.stream.get()).getCount());
}

TEST(BrikCatalogTest, ValidationErrors)
{
    // Nine bytes in all: magic, the one-byte table and the size word.
    const std::vector<uint8_t> fine = handMadePack({}, {0});
    auto notBrik = fine;
    notBrik[3] ^= 1;
    auto utf = tableOf({entry(L"x", 4, 0)});
    utf[1 + kBrikRecordFixedSize] = 0xff; // the name's only byte
    auto longName = tableOf({entry(L"n", 4, 0)});
    // The name length is the last field of the fixed part, stored low byte first. The original
    // length is 1, so its two upper bytes are already 0.
    longName[1 + kBrikRecordFixedSize - 4] = 0x11; // nameLength 10001 = 0x2711
    longName[1 + kBrikRecordFixedSize - 3] = 0x27;
    // Supplies the whole announced name, so the length limit is what fails and not the end of the
    // table.
    longName.resize(1 + kBrikRecordFixedSize + 10004, 'n');
    auto nameCut = tableOf({entry(L"abcdefgh", 4, 0)});
    // The eight characters need no padding, so this removes the second half of the name itself.
    nameCut.resize(nameCut.size() - 4);
    auto crcFlip = tableOf({entry(L"abc", 4, 0)}, "C");
    // Byte 10 lies behind the layer string's two bytes, so the layer is still recognised and only
    // its checksum fails.
    crcFlip[10] ^= 0x40;

    struct Case
    {
        const char* label;
        std::vector<uint8_t> pack;
        const char* message;
        // Selects the exception type, which the wording does not reveal: the name length and UTF
        // cases say "Invalid format" but arrive as xRZEOFException.
        enum { eof, format, plainEof } kind;
    };
    // In "table before the file" the size word sits at offset 5 of a 9-byte pack, so a table of 6
    // bytes would start at -1. In "fixed fields past the table" only three bytes follow the empty
    // layer string, too few for a record.
    const Case cases[] = {
        {"magic differs", notBrik, "Invalid format (not Brik file)", Case::format},
        {"shorter than the magic", {0xF7, 0xE3, 0x2C}, "End of file error (trying to read beyond end of file)", Case::eof},
        {"table size 10000001", handMadePack({}, {0}, kBrikMaxTableSize + 1), "Invalid format (invalid table of contents size)", Case::format},
        {"table before the file", handMadePack({}, {0}, 6), "Seek error (file position unreachable)", Case::eof},
        {"table size 0", handMadePack({}, {}), "End of file error (trying to read beyond end of data)", Case::eof},
        {"unknown table layer", handMadePack({}, {'z', 0}), "Invalid format (invalid composite stream format)", Case::format},
        {"table CRC differs", handMadePack({}, crcFlip), "CRC error (data is corrupt)", Case::format},
        {"name length 10001", handMadePack({}, longName), "Invalid format (invalid file name length)", Case::eof},
        {"name past the table", handMadePack({}, nameCut), "End of file error", Case::plainEof},
        {"fixed fields past the table", handMadePack({}, {0, 1, 2, 3}), "End of file error", Case::plainEof},
        {"name not UTF-8", handMadePack({}, utf), "Invalid format (invalid UTF characters in file name)", Case::eof},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        cBrikTestFile f(c.pack);
        // Constructing the catalog is enough to raise every one of these errors; no entry has to
        // be opened.
        auto open = [&] { cBrikCatalog catalog(f.stream.get()); };
        if (c.kind == Case::eof)
            expectBrikError<xRZEOFException>(open, c.message);
        else if (c.kind == Case::format)
            expectBrikError<xRZFormatException>(open, c.message);
        else
            expectBrikError<xEOFException>(open, c.message);
    }
}

// The same faults as in an outermost pack, but the messages speak of data or a plain position
// instead of the file, since a nested pack is only a range of another one.
TEST(BrikCatalogTest, NestedPackErrorsUseTheirDataForms)
{
    const std::vector<uint8_t> tiny{0xF7, 0xE3, 0x2C}; // too short for its magic
    std::vector<uint8_t> tableTooBig;
    appendBrikUInt32(tableTooBig, kBrikMagic);
    appendBrikUInt32(tableTooBig, 100);
    std::vector<uint8_t> data = tiny;
    data.insert(data.end(), tableTooBig.begin(), tableTooBig.end());
    // "tiny" fills offsets 4 to 6 and "big" the eight bytes from 7. The latter announces a
    // 100-byte table with only its magic in front, so the table would start at -96 within the
    // nested pack.
    cBrikTestFile f(handMadePack(data, tableOf({entry(L"tiny", 4, 3, kBrikFolderFlag),
                                                entry(L"big", 7, 8, kBrikFolderFlag)})));
    cBrikCatalog catalog(f.stream.get());
    expectBrikError<xRZEOFException>([&] { catalog.openSubCatalog(catalog.find(L"tiny")); },
                                     "End of file error (trying to read beyond end of data)");
    expectBrikError<xRZEOFException>([&] { catalog.openSubCatalog(catalog.find(L"big")); },
                                     "Seek error (position unreachable)");
}

TEST(BrikCatalogTest, EntryRangesOutsideThePackFailWhenOpened)
{
    const auto block = encodeBrikLayeredBlock("", brikBytes("abc"));
    // Building the catalog succeeds with all these records, so one bad range does not make the
    // other entries unreachable. The real block is 4 bytes at offset 4, and only "fits" describes
    // it correctly.
    cBrikTestFile f(handMadePack(block, tableOf({entry(L"beyond", 1000, 4), entry(L"long", 4, 100000),
                                                 entry(L"forged", 4, int64_t(1) << 56), entry(L"negative", -8, 4),
                                                 entry(L"folder beyond", 1000, 9, kBrikFolderFlag),
                                                 entry(L"folder forged", 4, int64_t(1) << 56, kBrikFolderFlag),
                                                 entry(L"fits", 4, static_cast<int64_t>(block.size()))})));
    cBrikCatalog catalog(f.stream.get());
    // A start outside the pack gives "file position unreachable"; a valid start with too long a
    // size gives "position unreachable", as the loop below expects.
    expectBrikError<xRZEOFException>([&] { catalog.openFile(catalog.find(L"beyond")); }, "Seek error (file position unreachable)");
    expectBrikError<xRZEOFException>([&] { catalog.openFile(catalog.find(L"negative")); }, "Seek error (file position unreachable)");
    expectBrikError<xRZEOFException>([&] { catalog.openSubCatalog(catalog.find(L"folder beyond")); },
                                     "Seek error (file position unreachable)");
    // A stored size longer than the pack never opens as a stream of that size: reading it would
    // end in an error far in, or read as empty where sizes are cut to 32 bits.
    for (const wchar_t* name : {L"long", L"forged"})
        expectBrikError<xRZEOFException>([&] { catalog.openFile(catalog.find(name)); }, "Seek error (position unreachable)");
    expectBrikError<xRZEOFException>([&] { catalog.openSubCatalog(catalog.find(L"folder forged")); },
                                     "Seek error (position unreachable)");
    EXPECT_EQ(brikBytes("abc"), readEntry(catalog, catalog.find(L"fits")));
}

TEST(BrikCatalogTest, FoldersCanNeverNestIntoThemselvesOrWithoutBound)
{
    // A folder entry spanning its own pack, one covering its table, and two sharing bytes.
    cBrikPackWriter inner;
    inner.addFile(L"f", brikBytes("f"), "");
    const auto nested = inner.toBytes();
    std::vector<uint8_t> data = nested;
    const auto n = static_cast<int64_t>(nested.size());
    // "self" and "table" carry size 0 for now, since their real sizes depend on the length of the
    // finished pack. The size field has a fixed width, so filling it in later does not move
    // anything.
    const auto table = tableOf({entry(L"self", 0, 0, kBrikFolderFlag), entry(L"table", 4, 0, kBrikFolderFlag),
                                entry(L"a", 4, n, kBrikFolderFlag), entry(L"b", 5, n - 1, kBrikFolderFlag),
                                entry(L"file", 4, n)});
    auto pack = handMadePack(data, table);
    const auto total = static_cast<int64_t>(pack.size());
    // Patch the sizes that depend on the final length: "self" covers everything, "table" runs into the table.
    auto patchRecord = [&](size_t record, int64_t size) {
        std::vector<uint8_t> word;
        appendBrikUInt64(word, static_cast<uint64_t>(size));
        // Skips the magic, the n data bytes and the layer byte, then whole records; the size
        // follows the 8-byte offset field. The stride of fixed part plus 4 holds because "self" is
        // four bytes long, so this reaches records 0 and 1 but not those after the longer "table".
        std::copy(word.begin(), word.end(), pack.begin() + 4 + n + 1 + record * (kBrikRecordFixedSize + 4) + 8);
    };
    patchRecord(0, total);
    // From offset 4, a size of total - 8 ends right before the size word, so the range takes in
    // the entire table.
    patchRecord(1, total - 4 - 4);
    cBrikTestFile f(pack);
    cBrikCatalog catalog(f.stream.get());
    // "file" covers valid pack bytes but lacks the folder flag, and is refused with the same
    // message. "a" is refused for its neighbours only: the same range opens below when it is the
    // sole entry.
    for (const wchar_t* name : {L"self", L"table", L"a", L"b", L"file"})
        expectBrikError<xRZFormatException>([&] { catalog.openSubCatalog(catalog.find(name)); },
                                            "Invalid format (invalid folder entry)");

    // Alone, the same nested pack opens fine.
    cBrikTestFile alone(handMadePack(data, tableOf({entry(L"a", 4, n, kBrikFolderFlag)})));
    cBrikCatalog good(alone.stream.get());
    EXPECT_EQ(1, good.openSubCatalog(0)->getCount());

    // Folders nest as deep as the limit and no deeper.
    cBrikPackWriter chain;
    cBrikPackWriter* level = &chain;
    // Runs one time more than the limit, so the deepest catalog that may be opened still holds a
    // folder to be refused.
    for (int depth = 0; depth <= kBrikMaxNestingDepth; ++depth)
        level = &level->addFolder(L"d");
    cBrikTestFile deep(chain.toBytes());
    std::vector<std::unique_ptr<cBrikCatalog>> opened;
    opened.push_back(std::make_unique<cBrikCatalog>(deep.stream.get()));
    for (int depth = 1; depth <= kBrikMaxNestingDepth; ++depth)
        opened.push_back(opened.back()->openSubCatalog(0));
    EXPECT_EQ(kBrikMaxNestingDepth, opened.back()->getDepth());
    expectBrikError<xRZFormatException>([&] { opened.back()->openSubCatalog(0); },
                                        "Invalid format (folders nested too deeply)");
}

TEST(BrikCatalogTest, ToolPacksListsAndPrintsAFolderTree)
{
    cTempFolder folder;
    namespace fs = std::filesystem;
    fs::create_directories(folder / "src/Scripts/lib");
    const auto big = counting(200000, 3);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the tool runs.
    std::ofstream(folder / "src/Boot.lua") << "print('boot')\n";
    std::ofstream(folder / "src/Scripts/lib/util.lua") << "return {}\n";
    std::ofstream(folder / "src/data.bin", std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
    const std::string tool = TAMBER_BRIK_TOOL;
    const std::string pack = folder / "out.brik";
    ASSERT_EQ(0, std::system((tool + " pack -l xC -t cx " + pack + " " + (folder / "src")).c_str()));

    OrboFiles::Path path(utf8ToWString(pack.c_str()));
    OrboFiles::ReadOnlyFile file(path, false);
    cBrikFileInputStream stream(path, &file);
    // The catalog points to the stream and the stream to the file; declared in this order, they
    // are destroyed in the reverse one.
    cBrikCatalog catalog(&stream);
    ASSERT_EQ(3, catalog.getCount());
    EXPECT_EQ(big, readEntry(catalog, catalog.find(L"data.bin")));
    EXPECT_EQ(brikBytes("print('boot')\n"), readEntry(catalog, catalog.find(L"boot.lua")));
    // The catalog of Scripts is a temporary that is gone after this statement; lib keeps working
    // without it.
    auto lib = catalog.openSubCatalog(catalog.find(L"Scripts"))->openSubCatalog(0);
    EXPECT_EQ(brikBytes("return {}\n"), readEntry(*lib, lib->find(L"util.lua")));

    // The path is given in another case than the stored one, so each folder and the file must be
    // matched with case ignored.
    ASSERT_EQ(0, std::system((tool + " cat " + pack + " scripts/LIB/util.lua > " + (folder / "cat.txt")).c_str()));
    ASSERT_EQ(0, std::system((tool + " list " + pack + " > " + (folder / "list.txt")).c_str()));
    std::stringstream printed, listed;
    printed << std::ifstream(folder / "cat.txt").rdbuf();
    listed << std::ifstream(folder / "list.txt").rdbuf();
    EXPECT_EQ("return {}\n", printed.str());
    // The tab before and the newline after pin the full path as the line's last column; folders
    // end in a slash.
    EXPECT_NE(std::string::npos, listed.str().find("\tScripts/lib/util.lua\n"));
    EXPECT_NE(std::string::npos, listed.str().find("\tScripts/lib/\n"));
    EXPECT_NE(0, std::system((tool + " cat " + pack + " missing.txt 2>/dev/null").c_str()));
    // Keep this last: it names the same out.brik that the steps above read.
    EXPECT_NE(0, std::system((tool + " pack -l q " + pack + " " + (folder / "src") + " 2>/dev/null").c_str()));
}

TEST(BrikCatalogTest, ConcurrentThreadsReadEntriesOfOnePackAtTheirOwnPositions)
{
    cBrikPackWriter writer;
    std::vector<std::vector<uint8_t>> contents;
    for (int i = 0; i < 4; ++i)
    {
        contents.push_back(counting(100000 + i * 1000, i));
        writer.addFile(L"e" + std::to_wstring(i), contents.back(), i % 2 ? "x" : "");
    }
    cBrikTestFile f(writer.toBytes());
    cBrikCatalog catalog(f.stream.get());

    // The threads only count differences; the expectation is checked once both have been joined.
    std::atomic<int> mismatches{0};
    auto reader = [&](int first) {
        for (int round = 0; round < 3; ++round)
            for (int k = 0; k < 2; ++k)
            {
                // In the same round the threads take different entries: in round 0 one reads 0 and
                // 2, the other 1 and 3, and in round 1 they swap halves. Over three rounds each
                // thread reads every entry at least once.
                const int i = (first + 2 * k + round) % 4;
                const int32_t index = catalog.find(L"E" + std::to_wstring(i));
                // The catalog is shared, but each read goes through a stream of the thread's own,
                // which holds its position.
                auto stream = catalog.openFile(index);
                stream->setPosition(0);
                std::vector<uint8_t> out(contents[i].size());
                // Small steps, so the two threads' reads of the one file interleave.
                for (size_t done = 0; done < out.size(); done += 1000)
                    stream->read(static_cast<int32_t>(std::min<size_t>(1000, out.size() - done)), out.data() + done);
                if (out != contents[i])
                    ++mismatches;
            }
    };
    std::thread a(reader, 0);
    std::thread b(reader, 1);
    a.join();
    b.join();
    EXPECT_EQ(0, mismatches.load());
}
