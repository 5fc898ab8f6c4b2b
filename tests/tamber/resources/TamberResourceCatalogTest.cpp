/*
 * Exercises catalogs over folders and over pack files through the same interface: listing, lookup
 * by name, times, locations, streams and nested catalogs. Each fixture test builds its tree on
 * disk, maps a domain to a folder, a pack or a link, and opens the catalog through the resource
 * instance. Items are addressed by their index in the listing, so tests look an index up first and
 * use it afterwards, in places after the item on disk has been changed. Catalogs and streams
 * handed out as raw pointers belong to the caller, which wraps or deletes them.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "BrikTestFiles.h"
#include "ResourceFolderFixture.h"
#include "tamber/resources/BrikCatalog.h"
#include "tamber/resources/TamberResourceCatalog.h"
#include "utilities/Exceptions.h"
#include "utilities/Unicode.h"

namespace
{

/** Seconds from 1904-01-01 to 1970-01-01. */
constexpr uint64_t kSeconds1904To1970 = 2082844800ull;

std::wstring nameAt(iRZResourceCatalog& catalog, int32_t index)
{
    // One element more than the longest reported name leaves room for the terminating zero.
    wchar_t buffer[kResourceNameMaxLength + 1];
    catalog.getName(index, buffer);
    return buffer;
}

std::vector<std::wstring> namesOf(iRZResourceCatalog& catalog)
{
    std::vector<std::wstring> names;
    for (int32_t i = 0; i < catalog.getCount(); ++i)
        names.push_back(nameAt(catalog, i));
    return names;
}

// Takes ownership of raw and frees it on return. A null pointer gives a marker text, so a missing
// stream is not mistaken for an empty one.
std::string readAll(iRZResourceInputStream* raw)
{
    pResourceInputStream stream(raw);
    return stream ? readStreamToString(*stream) : "<no stream>";
}

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void setModifiedTime(const std::string& path, time_t seconds)
{
    // The first entry is the access time, the second the modification time; both are set to the
    // same whole second.
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times));
}

/** A pack: two files and a folder holding a file, every entry stored without layers. */
void fillPack(cBrikPackWriter& writer)
{
    // Pack times are fixed-point seconds since 1904 with 16 fraction bits, hence the shift. This
    // one reads back as 1234 once the years up to 1970 are taken off.
    writer.addFile(L"Readme.TXT", brikBytes("read me"), "", (kSeconds1904To1970 + 1234) << 16);
    // Half a second past the whole one rounds up.
    writer.addFile(L"half.bin", brikBytes("h"), "", ((kSeconds1904To1970 + 10) << 16) + 0x8000);
    writer.addFolder(L"Sub").addFile(L"inner.txt", brikBytes("inner"), "");
}

class ResourceCatalogTest : public ::testing::Test
{
protected:
    cResourceFolderFixture tree;
};

} // namespace

TEST_F(ResourceCatalogTest, FolderCatalogListsEveryItemAndFindsIgnoringCase)
{
    tree.mapFolder("cat", "data");
    tree.write("data/A.txt", "upper");
    tree.write("data/a.txt", "lower");
    tree.write("data/.hidden", "h");
    tree.makeFolder("data/sub");
    tree.makeFolder("data/dir.brik");
    tree.write("data/dir.brik/in.txt", "in");
    tree.write("data/fake.brik", "not a pack");
    cBrikPackWriter writer;
    fillPack(writer);
    tree.writePack("data/p.BRIK", writer);

    const pResourceCatalog catalog = openResourceCatalog(&tree.instance, "cat");
    ASSERT_TRUE(catalog);
    const std::vector<std::wstring> names = namesOf(*catalog);
    // The sorted copy is only for comparing contents; names keeps the listing order, which the
    // index lookups below depend on.
    std::vector<std::wstring> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<std::wstring>{L".hidden", L"A.txt", L"a.txt", L"dir.brik", L"fake.brik", L"p.BRIK", L"sub"}),
              sorted);

    // Names equal but for case: either spelling finds the one listed later.
    const auto position = [&](const wchar_t* name) {
        // Matches the exact spelling, unlike the catalog's own find, so A.txt and a.txt give
        // different positions.
        return static_cast<int32_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    const int32_t later = std::max(position(L"A.txt"), position(L"a.txt"));
    EXPECT_EQ(later, catalog->find(L"A.TXT"));
    EXPECT_EQ(later, catalog->find(L"a.txt"));
    EXPECT_EQ(position(L"sub"), catalog->find(L"SUB"));
    EXPECT_EQ(-1, catalog->find(L"missing"));

    // isCatalog and opens are separate because they can disagree: fake.brik counts as a catalog by
    // its name, but its contents are no pack, so opening it gives null.
    struct Case
    {
        const wchar_t* name;
        bool isCatalog;
        bool opens;
    };
    for (const Case& c : {Case{L"a.txt", false, false}, Case{L"sub", true, true}, Case{L"dir.brik", true, true},
                          Case{L"p.BRIK", true, true}, Case{L"fake.brik", true, false}})
    {
        SCOPED_TRACE(wStringToUtf8(c.name));
        const int32_t i = position(c.name);
        EXPECT_EQ(c.isCatalog, catalog->isCatalog(i));
        std::unique_ptr<iRZResourceCatalog> opened(catalog->openCatalog(i));
        EXPECT_EQ(c.opens, opened != nullptr);
    }

    // A folder named like a pack opens as a folder; the pack file as a pack.
    std::unique_ptr<iRZResourceCatalog> dir(catalog->openCatalog(position(L"dir.brik")));
    EXPECT_EQ(std::vector<std::wstring>{L"in.txt"}, namesOf(*dir));
    std::unique_ptr<iRZResourceCatalog> pack(catalog->openCatalog(position(L"p.BRIK")));
    // The pack lists its entries neither in the order they were added nor by character code, which
    // would put the capitals of Readme.TXT and Sub before half.bin.
    EXPECT_EQ((std::vector<std::wstring>{L"half.bin", L"Readme.TXT", L"Sub"}), namesOf(*pack));

    EXPECT_EQ("lower", readAll(catalog->openStream(position(L"a.txt"))));
    EXPECT_EQ(nullptr, catalog->openStream(position(L"sub")));
}

// A user folder may hold a name that is not UTF-8 (a Latin-1 "caf\xE9"): that item cannot be asked
// for by name and is left out; the folder's other items are listed as ever.
TEST_F(ResourceCatalogTest, FolderWithANameThatIsNotUtf8StillLists)
{
    tree.mapFolder("cat", "data");
    tree.write("data/caf\xE9.txt", "latin-1");
    tree.write("data/plain.txt", "plain");
    const pResourceCatalog catalog = openResourceCatalog(&tree.instance, "cat");
    ASSERT_TRUE(catalog);
    // The name keeps its byte (escaped in the wide text), so the file is listed and opens like any other.
    EXPECT_EQ((std::vector<std::wstring>{L"caf\xDCE9.txt", L"plain.txt"}), namesOf(*catalog));
    // The byte 0xE9 is represented as 0xDC00 + 0xE9 = 0xDCE9, and looking that wide name up must
    // lead back to the original byte on disk.
    EXPECT_EQ("latin-1", readAll(catalog->openStream(catalog->find(L"caf\xDCE9.txt"))));
}

TEST_F(ResourceCatalogTest, FolderEntriesReportTheirPathTimeAndZeroOffset)
{
    tree.mapFolder("cat", "data");
    tree.write("data/f.txt", "x");
    tree.makeFolder("data/sub");
    setModifiedTime(tree / "data/f.txt", 1000000000);
    const pResourceCatalog catalog = openResourceCatalog(&tree.instance, "cat");
    ASSERT_TRUE(catalog);

    const int32_t file = catalog->find(L"f.txt");
    const int32_t folder = catalog->find(L"sub");
    EXPECT_EQ(1000000000u, catalog->getModifiedTime(file));

    // A folder's location ends in a slash, a file's does not.
    for (const auto& [index, expected] :
         {std::pair{file, tree.wide("data/f.txt")}, std::pair{folder, tree.wide("data/sub/")}})
    {
        // Non-zero starting values prove that the call really writes both halves of the offset.
        uint32_t high = 7, low = 7;
        wchar_t buffer[1024];
        // The length passed excludes the terminating zero, so it is one less than the buffer size;
        // the short buffer below follows the same rule with 4 and 5.
        catalog->getFileLocation(index, &high, &low, 1023, buffer);
        EXPECT_EQ(0u, high);
        EXPECT_EQ(0u, low);
        EXPECT_EQ(expected, std::wstring(buffer));
    }
    // The path is cut to the buffer's length.
    wchar_t shortBuffer[5];
    uint32_t high = 0, low = 0;
    catalog->getFileLocation(file, &high, &low, 4, shortBuffer);
    EXPECT_EQ(tree.wide("data/f.txt").substr(0, 4), std::wstring(shortBuffer));

    // An item gone from disk after listing: its time is an error, its stream a handle error.
    std::filesystem::remove(tree / "data/f.txt");
    // The index stays valid because the listing is kept, but the time is read from disk at the
    // time of the call, so the missing file shows here.
    EXPECT_THROW(catalog->getModifiedTime(file), OrboFiles::Exception);
    // The call is expected to throw before there is anything to delete; the delete frees the
    // stream should it return one after all.
    expectBrikError<xRZException>([&] { delete cResourceFileHandle(catalog, file).openStream(); },
                                  "Could not open file (f.txt)");
}

TEST_F(ResourceCatalogTest, PackCatalogFindsIgnoringCaseAndReportsTimesAndOffsets)
{
    cBrikPackWriter writer;
    fillPack(writer);
    tree.writePack("data/p.brik", writer);
    // Mapped without a trailing slash, so the domain is the pack file itself and opens directly as
    // a catalog.
    tree.mapItem("pack", "data/p.brik");
    const pResourceCatalog pack = openResourceCatalog(&tree.instance, "pack");
    ASSERT_TRUE(pack);

    const int32_t readme = pack->find(L"README.txt");
    ASSERT_GE(readme, 0);
    EXPECT_EQ(L"Readme.TXT", nameAt(*pack, readme));
    EXPECT_EQ(1234u, pack->getModifiedTime(readme));
    EXPECT_EQ(11u, pack->getModifiedTime(pack->find(L"half.bin")));
    EXPECT_FALSE(pack->isCatalog(readme));
    // Asking for a file entry as a catalog gives null, not an exception.
    EXPECT_EQ(nullptr, pack->openCatalog(readme));
    EXPECT_EQ("read me", readAll(pack->openStream(readme)));

    const int32_t sub = pack->find(L"sub");
    ASSERT_TRUE(pack->isCatalog(sub));
    std::unique_ptr<iRZResourceCatalog> nested(pack->openCatalog(sub));
    ASSERT_TRUE(nested);
    const int32_t inner = nested->find(L"INNER.TXT");
    ASSERT_GE(inner, 0);
    EXPECT_EQ("inner", readAll(nested->openStream(inner)));

    // Offsets lead to the stored blocks in the file: an empty layer descriptor (one 0 byte), then the data.
    // The buffer is left as it was.
    const std::string bytes = fileBytes(tree / "data/p.brik");
    // Checks an entry of the pack's top level and one of a nested folder; both offsets count from
    // the start of the same pack file.
    for (const auto& [catalog, index, data] :
         {std::tuple{pack.get(), readme, std::string("read me")}, std::tuple{nested.get(), inner, std::string("inner")}})
    {
        uint32_t high = 9, low = 9;
        wchar_t buffer[4] = {L'k', L'e', L'e', 0};
        catalog->getFileLocation(index, &high, &low, 3, buffer);
        EXPECT_EQ(0u, high);
        // Guards the comparison below against reading past the end: the block takes one descriptor
        // byte plus the data, 8 bytes for "read me".
        ASSERT_LT(low + 1 + data.size(), bytes.size());
        EXPECT_EQ(std::string(1, '\0') + data, bytes.substr(low, 1 + data.size()));
        EXPECT_EQ(L"kee", std::wstring(buffer));
    }
}

TEST_F(ResourceCatalogTest, LongNamesAreCutTo511Characters)
{
    const std::wstring longName(600, L'n');
    cBrikPackWriter writer;
    writer.addFile(longName, brikBytes("long"), "");
    tree.writePack("data/long.brik", writer);
    tree.mapItem("pack", "data/long.brik");
    const pResourceCatalog pack = openResourceCatalog(&tree.instance, "pack");
    ASSERT_TRUE(pack);

    // The filler shows where writing stops: 511 characters fill indexes 0 to 510, the zero goes to
    // index 511, and index 512 must still hold the filler.
    std::vector<wchar_t> buffer(600, L'#');
    pack->getName(0, buffer.data());
    EXPECT_EQ(longName.substr(0, 511), std::wstring(buffer.data()));
    EXPECT_EQ(L'#', buffer[512]);
    EXPECT_EQ(longName.substr(0, 511), cResourceFileHandle(pack, 0).getName());
    // Lookup uses the full 600-character name; only the reported name is cut.
    EXPECT_EQ(0, pack->find(longName.c_str()));
}

TEST_F(ResourceCatalogTest, StreamsOutliveTheCatalogsTheyCameFrom)
{
    tree.mapFolder("cat", "data");
    cBrikPackWriter writer;
    fillPack(writer);
    tree.writePack("data/p.brik", writer);

    // Declared outside the block so that both streams are read after the catalog variables inside
    // it are gone.
    pResourceInputStream top, inner;
    {
        const pResourceCatalog folder = openResourceCatalog(&tree.instance, "cat");
        ASSERT_TRUE(folder);
        std::unique_ptr<iRZResourceCatalog> pack(folder->openCatalog(folder->find(L"p.brik")));
        ASSERT_TRUE(pack);
        std::unique_ptr<iRZResourceCatalog> sub(pack->openCatalog(pack->find(L"Sub")));
        ASSERT_TRUE(sub);
        // The temporary handle takes over the pack and is gone when the statement ends. Index 1 is
        // Readme.TXT, after half.bin in the listing.
        top.reset(cResourceFileHandle(std::move(pack), 1).openStream());
        // The nested catalog is used here after its parent's owner has gone, so it must not rely
        // on the parent variable staying alive.
        inner.reset(sub->openStream(sub->find(L"inner.txt")));
    }
    ASSERT_TRUE(top && inner);
    EXPECT_EQ("read me", readStreamToString(*top));
    EXPECT_EQ("inner", readStreamToString(*inner));
}

TEST_F(ResourceCatalogTest, OpenResourceCatalogOfMissingPlainAndPackPaths)
{
    tree.mapFolder("cat", "data");
    // Mapped as an item because mapping it as a folder would create it, and the test needs a path
    // that does not exist.
    tree.mapItem("missing", "nothing-here/");
    tree.write("plain.txt", "text");
    tree.mapItem("plain", "plain.txt");

    EXPECT_EQ(nullptr, openResourceCatalog(&tree.instance, "missing"));
    // A path that exists but is neither a folder nor a pack throws, naming the domain, whereas a
    // missing one gives null.
    expectBrikError<xRZException>([&] { openResourceCatalog(&tree.instance, "plain"); },
                                  "Could not open catalog (plain)");
    const pResourceCatalog empty = openResourceCatalog(&tree.instance, "cat");
    ASSERT_TRUE(empty);
    EXPECT_EQ(0, empty->getCount());
}

TEST_F(ResourceCatalogTest, FileHandleDefaultsAndAccessors)
{
    const cResourceFileHandle none;
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(-1, none.getIndex());
    EXPECT_EQ(nullptr, none.getCatalog());

    tree.mapFolder("cat", "data");
    tree.write("data/one.txt", "1");
    const pResourceCatalog catalog = openResourceCatalog(&tree.instance, "cat");
    // The folder holds a single file, so index 0 can only be one.txt.
    const cResourceFileHandle handle(catalog, 0);
    EXPECT_TRUE(handle.isValid());
    EXPECT_EQ(catalog, handle.getCatalog());
    EXPECT_EQ(L"one.txt", handle.getName());
    EXPECT_EQ("1", readAll(handle.openStream()));
}

// What lies behind a link out of the domain is neither listed nor opened, also when an item listed earlier has
// become such a link since; links inside the domain and a domain folder that is itself a link work as before.
TEST_F(ResourceCatalogTest, LinksOutOfTheDomainAreNeitherListedNorOpened)
{
    tree.write("outside/secret.txt", "secret");
    tree.write("outside/kit/k.wav", "k");
    tree.write("data/own.txt", "own");
    tree.write("data/sub/deep.txt", "deep");
    std::filesystem::create_symlink(tree / "outside/secret.txt", tree / "data/file-out");
    std::filesystem::create_directory_symlink(tree / "outside/kit", tree / "data/folder-out");
    // A relative target is resolved from the folder holding the link, so this one climbs out of
    // data into the sibling folder outside.
    std::filesystem::create_directory_symlink("../outside", tree / "data/relative-out");
    // These two targets stay below data, so the links must be listed and opened under their own
    // names.
    std::filesystem::create_symlink("sub/deep.txt", tree / "data/file-in");
    std::filesystem::create_directory_symlink("sub", tree / "data/folder-in");
    std::filesystem::create_directory_symlink(tree / "data", tree / "data-link");

    for (const char* domain : {"cat", "catViaLink"})
    {
        SCOPED_TRACE(domain);
        // The second pass reaches the same folder through a link. Its trailing slash is written
        // out here because mapping an item adds none.
        if (std::string(domain) == "cat")
            tree.mapFolder(domain, "data");
        else
            tree.mapItem(domain, "data-link/");
        const pResourceCatalog catalog = openResourceCatalog(&tree.instance, domain);
        ASSERT_TRUE(catalog);
        std::vector<std::wstring> names = namesOf(*catalog);
        std::sort(names.begin(), names.end());
        EXPECT_EQ((std::vector<std::wstring>{L"file-in", L"folder-in", L"own.txt", L"sub"}), names);
        EXPECT_EQ(-1, catalog->find(L"file-out"));
        EXPECT_EQ("deep", readAll(catalog->openStream(catalog->find(L"file-in"))));
        std::unique_ptr<iRZResourceCatalog> in(catalog->openCatalog(catalog->find(L"folder-in")));
        ASSERT_TRUE(in);
        EXPECT_EQ(std::vector<std::wstring>{L"deep.txt"}, namesOf(*in));
    }

    // Listed while it was a file, a link out by the time it is opened: refused, as a folder would be.
    const pResourceCatalog catalog = openResourceCatalog(&tree.instance, "cat");
    // Both indexes are taken before the items are swapped for links, so the calls below reach the
    // changed items without another listing.
    const int32_t own = catalog->find(L"own.txt");
    const int32_t sub = catalog->find(L"sub");
    std::filesystem::remove(tree / "data/own.txt");
    std::filesystem::create_symlink(tree / "outside/secret.txt", tree / "data/own.txt");
    std::filesystem::remove_all(tree / "data/sub");
    std::filesystem::create_directory_symlink(tree / "outside/kit", tree / "data/sub");
    EXPECT_EQ(nullptr, catalog->openStream(own));
    EXPECT_EQ(nullptr, catalog->openCatalog(sub));
    // Where the catalog answers with null, the file handle throws an error naming the item.
    EXPECT_EQ("Could not open file (own.txt)", errorOf([&] { delete cResourceFileHandle(catalog, own).openStream(); }));
}
