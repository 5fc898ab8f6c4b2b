#include <gtest/gtest.h>

#include <sys/statvfs.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMBER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAMBER_TEST_SANITIZED 1
#endif
#endif

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "../../utilities/AllocationCounter.h"
#include "TamberGlobalsFixture.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

class TamberGlobalsResourcesTest : public TamberGlobalsFixture
{
protected:
    // app: Params.csv two folders down, top.txt at the top, a pack with a folder holding packed.txt;
    // user: Settings/prefs.txt; sound: s.wav (a domain not scanned at start).
    void writeTree()
    {
        write("app", "a/b/Params.csv", "params");
        write("app", "top.txt", "top");
        writePack("app", "data.brik", L"packed.txt", "abc");
        write("user", "Settings/prefs.txt", "old");
        write("sound", "kit/s.wav", "wave");
    }
    bool hasLine(const std::string& text) { return countLines(text) > 0; }
    std::string text(const char* domain, const char* path, bool flat)
    {
        std::string out;
        return globals()->getTextResource(domain, path, flat, out, false);
    }
};

} // namespace

TEST_F(TamberGlobalsResourcesTest, FlatNamesAreFoundInSubFoldersAndPacks)
{
    writeTree();
    auto services = globals();
    struct Case
    {
        const char* domain;
        const char* path;
        bool flat;
        bool exists;
    } cases[] = {
        {"app", "Params.csv", true, true},        {"app", "Params.csv", false, false},
        {"app", "a/b/Params.csv", false, true},   {"app", "a/b/Params.csv", true, true}, // a folder never matches the registry
        {"app", "top.txt", false, true},          {"app", "top.txt", true, true},
        {"app", "packed.txt", true, true},        {"app", "packed.txt", false, false},
        {"app", "params.csv", true, false},       {"user", "prefs.txt", true, true},
        {"sound", "s.wav", true, false}, // never scanned
        {"sound", "kit/s.wav", false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.exists, services->resourceExists(c.domain, c.path, c.flat))
            << c.domain << ":" << c.path << (c.flat ? " flat" : "");

    EXPECT_EQ("params", text("app", "Params.csv", true));
    EXPECT_EQ("abc", text("app", "packed.txt", true));
    EXPECT_NE(nullptr, services->openResource("app", "packed.txt", true));
    EXPECT_EQ(nullptr, services->openResource("app", "packed.txt", false));
    EXPECT_EQ(folderOf("app") + "data.brik/inner/packed.txt", services->getFullPath("app", "packed.txt", true));
    EXPECT_EQ(folderOf("app") + "a/b/Params.csv", services->getFullPath("app", "Params.csv", true));
    EXPECT_EQ(folderOf("app") + "Params.csv", services->getFullPath("app", "Params.csv", false));

    services->startResourceScan("sound", false, false);
    EXPECT_TRUE(services->resourceExists("sound", "s.wav", true));
    EXPECT_EQ("wave", text("sound", "s.wav", true));
}

// The scan takes a pack for a pack whatever the case of its extension, so the registry must too: otherwise the
// pack's files are listed and then found nowhere.
TEST_F(TamberGlobalsResourcesTest, PacksNamedInCapitalsAreReadLikeOthers)
{
    writePack("app", "Upper.BRIK", L"upper.txt", "up");
    writePack("app", "deep/Mixed.Brik", L"mixed.txt", "mix");
    auto services = globals();
    for (const auto& [name, content, full] : {std::tuple{"upper.txt", "up", "Upper.BRIK/inner/upper.txt"},
                                              std::tuple{"mixed.txt", "mix", "deep/Mixed.Brik/inner/mixed.txt"}})
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(services->resourceExists("app", name, true));
        EXPECT_EQ(content, text("app", name, true));
        EXPECT_EQ(folderOf("app") + full, services->getFullPath("app", name, true));
    }
}

TEST_F(TamberGlobalsResourcesTest, TextResourcesKeepEveryByte)
{
    write("app", "zero.bin", std::string("a\0b", 3));
    auto services = globals();
    EXPECT_EQ(std::string("a\0b", 3), text("app", "zero.bin", true));
    std::vector<uint8_t> raw;
    EXPECT_EQ((std::vector<uint8_t>{'a', 0, 'b'}), services->getRawResource("app", "zero.bin", false, raw, false));
}

TEST_F(TamberGlobalsResourcesTest, MissingResourcesGiveTheExactErrors)
{
    write("app", "there.txt", "x");
    write("user", "dest.txt", "kept");
    auto services = globals();
    std::vector<char> out;
    EXPECT_EQ("no such file app,missing.txt (note CASE SENSITIVE!)", errorOf([&] { text("app", "missing.txt", false); }));
    EXPECT_EQ("no such file app,missing.txt (note CASE SENSITIVE!)",
              errorOf([&] { services->loadResourceByKey("_app:missing.txt", out); }));
    EXPECT_EQ("no such file app,There.txt (note CASE SENSITIVE!)", errorOf([&] { text("app", "There.txt", true); }));
    EXPECT_EQ("no such file app,missing.txt (note CASE SENSITIVE!)",
              errorOf([&] { services->getResourceHash("app", "missing.txt", true); }));
    EXPECT_EQ("could not load file to copy:missing.txt, domain:app",
              errorOf([&] { services->copyResource("user", "dest.txt", "app", "missing.txt", true, false); }));
    EXPECT_EQ(nullptr, services->openResource("app", "missing.txt", true));
    EXPECT_FALSE(services->resourceExists("app", "missing.txt", true));
    EXPECT_EQ("kept", text("user", "dest.txt", false));
}

TEST_F(TamberGlobalsResourcesTest, VerboseTracingNamesEachCall)
{
    write("app", "a/Params.csv", "p");
    auto services = globals();
    services->resourceExists("app", "Params.csv", true);
    services->openResource("app", "nothing.txt", true);
    EXPECT_FALSE(hasLine("getResourceSpec() Resource missing Fapp:nothing.txt"));

    setTraceFlag(true);
    capture.clear();
    services->resourceExists("app", "Params.csv", true);
    services->openResource("app", "nothing.txt", false);
    std::vector<std::string> names;
    services->getFlatFileList("app", "csv", true, false, false, names);
    services->copyResource("user", "c.csv", "app", "Params.csv", false, true);
    EXPECT_TRUE(hasLine("virtual bool cTamberGlobals::resourceExists(const char *, const char *, bool)"));
    EXPECT_TRUE(hasLine("RESOURCETRACE: virtual bool cTamberGlobals::resourceExists(const char *, const char *, "
                        "bool)(app, Params.csv, flat)"));
    EXPECT_TRUE(hasLine("RESOURCETRACE: virtual pResourceInputStream cTamberGlobals::openResource(const char *, const "
                        "char *, bool)(app, nothing.txt, non-flat)"));
    EXPECT_TRUE(hasLine("getResourceSpec() Resource missing _app:nothing.txt"));
    EXPECT_TRUE(hasLine("iForceRescan: false"));
    EXPECT_TRUE(hasLine("RESOURCETRACE: virtual void cTamberGlobals::copyResource(const char *, const char *, const "
                        "char *, const char *, bool, bool)(user, c.csv, app, Params.csv)"));
}

TEST_F(TamberGlobalsResourcesTest, WritesGoToTheRegisteredFolder)
{
    writeTree();
    auto services = globals();
    services->saveTextResource("user", "prefs.txt", true, "new", false);
    services->saveTextResource("user", "prefs.txt", true, "+more", true);
    EXPECT_EQ("new+more", text("user", "Settings/prefs.txt", false));
    services->saveRawResource("user", "prefs.txt", true, "raw", 3);
    EXPECT_EQ("raw", text("user", "Settings/prefs.txt", false));

    // Copy from a pack; keepExisting leaves an existing destination alone.
    services->copyResource("user", "Settings/copy.txt", "app", "packed.txt", false, true);
    EXPECT_EQ("abc", text("user", "Settings/copy.txt", false));
    services->copyResource("user", "Settings/copy.txt", "app", "top.txt", true, false);
    EXPECT_EQ("abc", text("user", "Settings/copy.txt", false));
    services->copyResource("user", "Settings/copy.txt", "app", "top.txt", false, false);
    EXPECT_EQ("top", text("user", "Settings/copy.txt", false));

    EXPECT_EQ(3, services->getResourceSize("user", "Settings/prefs.txt", false));
    services->removeResource("user", "prefs.txt", true);
    EXPECT_FALSE(services->resourceExists("user", "Settings/prefs.txt", false));
    // The registry keeps the name; lookups now fail at the file.
    EXPECT_FALSE(services->resourceExists("user", "prefs.txt", true));
}

// A flat copy tests, removes and writes one destination, the registered one: keepExisting then never changes a
// registered file, and a file of the same name elsewhere is never touched.
TEST_F(TamberGlobalsResourcesTest, FlatCopiesTestAndWriteTheRegisteredDestination)
{
    struct Case
    {
        bool keepExisting;
        bool withTop;           // an unrelated file of the same name at the top
        const char* registered; // the user's preset, found flat under Presets/, afterwards
    };
    for (const Case& c : {Case{true, false, "mine"}, Case{true, true, "mine"}, Case{false, true, "new"},
                          Case{false, false, "new"}})
    {
        SCOPED_TRACE(std::string(c.keepExisting ? "keepExisting" : "replace") + (c.withTop ? ", top file" : ""));
        resetTamberGlobalsAndScanCache();
        std::filesystem::remove(folderOf("user") + "My.preset");
        write("app", "Factory/My.preset", "new");
        write("user", "Presets/My.preset", "mine");
        if (c.withTop)
            write("user", "My.preset", "unrelated");
        auto services = globals();
        ASSERT_EQ(folderOf("user") + "Presets/My.preset", services->getFullPath("user", "My.preset", true));
        services->copyResource("user", "My.preset", "app", "My.preset", c.keepExisting, true);
        EXPECT_EQ(c.registered, text("user", "Presets/My.preset", false));
        EXPECT_EQ(c.withTop, services->resourceExists("user", "My.preset", false));
        if (c.withTop)
        {
            EXPECT_EQ("unrelated", text("user", "My.preset", false));
        }
    }

    // Not yet registered: the flat name falls back to the path as given.
    auto services = globals();
    services->copyResource("user", "Fresh.preset", "app", "My.preset", true, true);
    EXPECT_EQ("new", text("user", "Fresh.preset", false));
}

// The whole source is read before the destination is touched: a source that fails half way (a damaged pack
// entry) leaves the destination as it was.
TEST_F(TamberGlobalsResourcesTest, ACopyWhoseSourceCannotBeReadLeavesTheDestination)
{
    cBrikPackWriter pack;
    const std::string content = "a text whose check fails";
    pack.addFile(L"broken.txt", std::vector<uint8_t>(content.begin(), content.end()), "c");
    std::vector<uint8_t> bytes = pack.toBytes();
    const std::string needle = "whose";
    const auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    ASSERT_NE(bytes.end(), at);
    *at ^= 0x20;
    write("app", "damaged.brik", std::string(bytes.begin(), bytes.end()));
    write("user", "dest.txt", "kept");
    auto services = globals();
    ASSERT_TRUE(services->resourceExists("app", "broken.txt", true));

    EXPECT_EQ("CRC error (data is corrupt)",
              errorOf([&] { services->copyResource("user", "dest.txt", "app", "broken.txt", false, true); }));
    EXPECT_EQ("kept", text("user", "dest.txt", false));
}

// A long sound is read whole into the caller's vector: the bytes are held once, not read into a vector of their
// own and then copied, which peaked at twice the file. A read that fails part way (a pack entry whose check fails)
// leaves what the caller's vector held.
TEST_F(TamberGlobalsResourcesTest, AWholeReadHoldsTheBytesOnceAndAFailedOneKeepsTheDestination)
{
    constexpr size_t kSize = size_t(16) << 20;
    std::string content(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i)
        content[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    write("sound", "long.wav", content);
    cBrikPackWriter pack;
    const std::string broken = "a text whose check fails";
    pack.addFile(L"broken.txt", std::vector<uint8_t>(broken.begin(), broken.end()), "c");
    std::vector<uint8_t> packBytes = pack.toBytes();
    const std::string needle = "whose";
    const auto at = std::search(packBytes.begin(), packBytes.end(), needle.begin(), needle.end());
    ASSERT_NE(packBytes.end(), at);
    *at ^= 0x20;
    write("app", "damaged.brik", std::string(packBytes.begin(), packBytes.end()));
    auto services = globals();

    // Each reader is run into an empty destination and into one that already holds a sound of the same length.
    for (const bool reused : {false, true})
    {
        SCOPED_TRACE(reused ? "a destination holding a sound" : "an empty destination");
        std::vector<uint8_t> raw;
        std::string text;
        if (reused)
        {
            raw.assign(kSize, 7);
            text.assign(kSize, 'x');
        }
        long long rawPeak = 0;
        long long textPeak = 0;
        {
            cAllocationCountScope scope;
            services->getRawResource("sound", "long.wav", false, raw, false);
            rawPeak = scope.peakBytes();
        }
        {
            cAllocationCountScope scope;
            services->getTextResource("sound", "long.wav", false, text, false);
            textPeak = scope.peakBytes();
        }
        ASSERT_EQ(kSize, raw.size());
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), content.begin(), [](uint8_t a, char b) {
            return a == static_cast<uint8_t>(b);
        }));
        EXPECT_EQ(content, text);
        if (cAllocationCountScope::available())
        {
            // The bytes once, and a little for the stream and the lookups.
            EXPECT_LT(rawPeak, static_cast<long long>(kSize + kSize / 4)) << "held at once to read 16 MiB";
            EXPECT_LT(textPeak, static_cast<long long>(kSize + kSize / 4)) << "held at once to read 16 MiB";
        }
    }

    std::vector<uint8_t> raw{'o', 'l', 'd'};
    std::string text = "old";
    EXPECT_EQ("CRC error (data is corrupt)",
              errorOf([&] { services->getRawResource("app", "broken.txt", true, raw, false); }));
    EXPECT_EQ("CRC error (data is corrupt)",
              errorOf([&] { services->getTextResource("app", "broken.txt", true, text, false); }));
    EXPECT_EQ((std::vector<uint8_t>{'o', 'l', 'd'}), raw);
    EXPECT_EQ("old", text);
    EXPECT_EQ("no such file app,missing.bin (note CASE SENSITIVE!)",
              errorOf([&] { services->getRawResource("app", "missing.bin", false, raw, false); }));
    EXPECT_EQ((std::vector<uint8_t>{'o', 'l', 'd'}), raw);
}

// Sizes are 64-bit from the file to the copy: a file over 2 GiB copies whole, where it used to read as empty and
// replace the destination with nothing. The file is sparse, so it takes no room on disk; its copy does, for a moment.
TEST_F(TamberGlobalsResourcesTest, AFileOver2GiBCopiesWhole)
{
    constexpr int64_t kSize = (int64_t(2) << 30) + 16;
#if defined(TAMBER_TEST_SANITIZED)
    GTEST_SKIP() << "two gigabytes through a sanitizer's allocator: the release run covers it";
#endif
    write("cache", "big.bin", "");
    // The copy is written out whole: a machine short of disk skips rather than fills it.
    struct statvfs disk{};
    if (statvfs(folderOf("cache").c_str(), &disk) == 0 &&
        static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize) < 4 * kSize)
        GTEST_SKIP() << "less than 8 GiB free where the test writes";
    const std::string big = folderOf("cache") + "big.bin";
    ASSERT_EQ(0, truncate(big.c_str(), kSize));
    {
        std::fstream out(big, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(kSize - 8);
        out << "lastword";
    }
    write("cache", "copy.bin", "old");
    auto services = globals();
    EXPECT_EQ(kSize, services->openResource("cache", "big.bin", false)->getSize());

    services->copyResource("cache", "copy.bin", "cache", "big.bin", false, false);
    const std::string copy = folderOf("cache") + "copy.bin";
    EXPECT_EQ(kSize, static_cast<int64_t>(std::filesystem::file_size(copy)));
    std::ifstream in(copy, std::ios::binary);
    in.seekg(kSize - 8);
    std::string tail(8, '\0');
    in.read(tail.data(), 8);
    EXPECT_EQ("lastword", tail);
    in.close();
    std::filesystem::remove(copy);
}

// A pack entry whose stored size is forged is an error that names it, not an empty resource: a table read as
// empty would boot a store without parameters.
TEST_F(TamberGlobalsResourcesTest, APackEntryWithAForgedSizeIsAnErrorNamingIt)
{
    // A pack by hand: the magic, the table's text as one entry, then a table whose record says 2^56 bytes.
    const std::string table = "SymbolName,Default,Type\nGain,0.5,float\n";
    const std::vector<uint8_t> entryData = encodeBrikLayeredBlock("", std::vector<uint8_t>(table.begin(), table.end()));
    cBrikEntryInfo record;
    record.name = L"Params.csv";
    record.dataOffset = 4;
    record.dataSize = int64_t(1) << 56;
    std::vector<uint8_t> records;
    appendBrikEntryRecord(records, record);
    const std::vector<uint8_t> tableBlock = encodeBrikLayeredBlock("C", records);
    std::vector<uint8_t> pack;
    appendBrikUInt32(pack, kBrikMagic);
    pack.insert(pack.end(), entryData.begin(), entryData.end());
    pack.insert(pack.end(), tableBlock.begin(), tableBlock.end());
    appendBrikUInt32(pack, static_cast<uint32_t>(tableBlock.size()));
    write("app", "data.brik", std::string(pack.begin(), pack.end()));
    auto services = globals();

    EXPECT_EQ("Could not open file (Params.csv)", errorOf([&] { services->resourceExists("app", "Params.csv", true); }));
    EXPECT_EQ("Could not open file (Params.csv)", errorOf([&] { services->createStore(16); }));
    EXPECT_EQ("Could not open file (Params.csv)", errorOf([&] { text("app", "Params.csv", true); }));
}

// A link farm's "Params.csv" (a link to a file elsewhere) no longer stops the boot with "path leaves its domain":
// what lies outside the domain is not registered, not found flat or as given, and not opened through a folder
// whose name reads like a pack.
TEST_F(TamberGlobalsResourcesTest, LinksOutOfTheDomainAreNeitherRegisteredNorOpened)
{
    f.write("store/Params.csv", "SymbolName,Default,Type\nGain,0.5,float\n");
    write("app", "top.txt", "top");
    write("app", "kit.brik/own.txt", "own");
    std::filesystem::create_symlink(f / "store/Params.csv", folderOf("app") + "Params.csv");
    std::filesystem::create_symlink(f / "store/Params.csv", folderOf("app") + "kit.brik/leak.csv");
    std::filesystem::create_directory_symlink(f / "store", folderOf("app") + "farm");
    auto services = globals();

    for (const auto& [path, flat] : std::vector<std::pair<const char*, bool>>{
             {"Params.csv", true}, {"Params.csv", false}, {"leak.csv", true}, {"farm/Params.csv", false}})
    {
        SCOPED_TRACE(path);
        EXPECT_FALSE(services->resourceExists("app", path, flat));
        EXPECT_EQ(nullptr, services->openResource("app", path, flat));
    }
    const Model::pStore store = services->createStore(16);
    EXPECT_EQ(-1, store->find("Gain"));
    EXPECT_NE(-1, store->find("PlugWidth")); // the built-in table: the link counts as no table
    EXPECT_EQ("own", text("app", "own.txt", true));
    EXPECT_EQ("top", text("app", "top.txt", true));
}

TEST_F(TamberGlobalsResourcesTest, HashIsTheMD5OfTheBytes)
{
    writeTree();
    auto services = globals();
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", services->getResourceHash("app", "packed.txt", true));
    write("app", "empty.txt", "");
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", services->getResourceHash("app", "empty.txt", false));
    // Longer than one read block.
    std::string large(200000, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 256);
    write("app", "large.bin", large);
    EXPECT_EQ(getMD5String(large), services->getResourceHash("app", "large.bin", false));
}

TEST_F(TamberGlobalsResourcesTest, FlatFileListsAppendNamesOrPaths)
{
    writeTree();
    auto services = globals();
    std::vector<std::string> names = {"kept"};
    services->getFlatFileList("app", "txt;csv", true, false, false, names);
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ((std::vector<std::string>{"kept", "Params.csv", "packed.txt", "top.txt"}), names);
    std::vector<std::string> paths;
    services->getFlatFileList("app", "txt", false, false, false, paths);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ((std::vector<std::string>{"data.brik/inner/packed.txt", "top.txt"}), paths);
    // The registry is not touched.
    EXPECT_FALSE(services->resourceExists("sound", "s.wav", true));
}

TEST_F(TamberGlobalsResourcesTest, AListingAfterAWriteOrRemovalShowsIt)
{
    auto services = globals();
    const auto listed = [&] {
        std::vector<std::string> names;
        services->getFlatFileList("user", "csv", true, false, false, names);
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_TRUE(listed().empty()) << "this listing is cached";
    services->saveTextResource("user", "a.csv", true, "1", false);
    EXPECT_EQ(std::vector<std::string>{"a.csv"}, listed());
    const std::string bytes = "2";
    services->saveRawResource("user", "b.csv", false, bytes.data(), 1);
    services->copyResource("user", "c.csv", "user", "a.csv", false, false);
    EXPECT_EQ((std::vector<std::string>{"a.csv", "b.csv", "c.csv"}), listed());
    services->removeResource("user", "a.csv", false);
    EXPECT_EQ((std::vector<std::string>{"b.csv", "c.csv"}), listed());
}

TEST_F(TamberGlobalsResourcesTest, ConcurrentScansRegisterUnderTheirOwnDomains)
{
    write("sound", "only-sound.wav", "s");
    write("extmidi", "only-midi.mid", "m");
    auto services = globals();
    std::thread a([&] { services->startResourceScan("sound", false, false); });
    std::thread b([&] { services->startResourceScan("extmidi", false, false); });
    a.join();
    b.join();
    EXPECT_TRUE(services->resourceExists("sound", "only-sound.wav", true));
    EXPECT_TRUE(services->resourceExists("extmidi", "only-midi.mid", true));
    EXPECT_FALSE(services->resourceExists("sound", "only-midi.mid", true));
    EXPECT_FALSE(services->resourceExists("extmidi", "only-sound.wav", true));
}
