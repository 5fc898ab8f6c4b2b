#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "BrikTestFiles.h"
#include "ResourceFolderFixture.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "utilities/Exceptions.h"
#include "utilities/Unicode.h"

namespace
{

/** Records every delivery as "folder|name". */
class cRecorder : public iScanForResourcesAction
{
public:
    void onResourceFound(const std::string& folder, const std::string& name, const cResourceFileHandle& handle) override
    {
        heard.push_back(folder + "|" + name);
        handles.push_back(handle);
    }
    std::vector<std::string> heard;
    std::vector<cResourceFileHandle> handles;
};

class ResourceScannerTest : public TraceFixture
{
public:
    void SetUp() override
    {
        TraceFixture::SetUp();
        clearResourceScanCache();
    }
    void TearDown() override
    {
        clearResourceScanCache();
        TraceFixture::TearDown();
    }

    /** folder + name of every file the domain holds, in delivery order. */
    std::vector<std::string> filesOf(const char* domain, bool forceRescan = false, bool dontCache = false)
    {
        std::vector<std::string> names;
        cFileScanner collector(&names, false);
        const auto scanner = createScanForResources();
        scanner->addAction(&collector, nullptr);
        scanner->scan(&tree.instance, domain, forceRescan, dontCache);
        return names;
    }

    size_t countOf(const std::string& text)
    {
        const auto texts = capture.texts();
        return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
    }

    cResourceFolderFixture tree;
};

using tStrings = std::vector<std::string>;

// The composed "app" folder of this product in the fixture's per-user data tree.
const std::string kAppFolder = "home/.local/share/Vantor Audio/Brindle/App/";

} // namespace

TEST_F(ResourceScannerTest, DeliversByFilterInRecordOrderThenKeyOrder)
{
    tree.mapFolder("dom", "d");
    tree.write("d/b.wav", "");
    tree.write("d/a.AIF", "");
    tree.write("d/c.txt", "");
    tree.write("d/sub/d.WAV", "");
    tree.write("d/sub/noext", "");
    cBrikPackWriter writer;
    writer.addFile(L"e.wav", brikBytes("e"), "");
    writer.addFolder(L"f").addFile(L"g.aif", brikBytes("g"), "C");
    tree.writePack("d/x.brik", writer);

    cRecorder recorder;
    const auto scanner = createScanForResources();
    scanner->addAction(&recorder, "wav;;aif");
    scanner->scan(&tree.instance, "dom", false, false);

    const tStrings all = {"|a.AIF", "|b.wav", "|c.txt", "|x.brik", "sub/|", "sub/|d.WAV", "sub/|noext",
                          "x.brik/|", "x.brik/|e.wav", "x.brik/f/|", "x.brik/f/|g.aif"};
    tStrings expected = {"|b.wav", "sub/|d.WAV", "x.brik/|e.wav"};
    expected.insert(expected.end(), all.begin(), all.end());
    expected.insert(expected.end(), {"|a.AIF", "x.brik/f/|g.aif"});
    EXPECT_EQ(expected, recorder.heard);

    // Every handle opens its own entry, pack entries included.
    for (size_t i = 0; i < recorder.heard.size(); ++i)
        if (recorder.heard[i] == "x.brik/f/|g.aif")
        {
            pResourceInputStream stream(recorder.handles[i].openStream());
            EXPECT_EQ("g", readStreamToString(*stream));
        }
}

TEST_F(ResourceScannerTest, ExtensionTextsMakeOneRecordPerPart)
{
    tree.mapFolder("dom", "d");
    tree.write("d/a.wav", "");
    tree.write("d/b.aif", "");

    struct Case
    {
        const char* extensions;
        tStrings heard;
    };
    for (const Case& c : {Case{nullptr, {"|a.wav", "|b.aif"}}, Case{"", {"|a.wav", "|b.aif"}},
                          Case{"wav;", {"|a.wav"}}, Case{";aif", {"|a.wav", "|b.aif", "|b.aif"}},
                          Case{"WAV;mid", {"|a.wav"}}, Case{"av", {}}})
    {
        SCOPED_TRACE(c.extensions != nullptr ? c.extensions : "null");
        cRecorder recorder;
        const auto scanner = createScanForResources();
        scanner->addAction(&recorder, c.extensions);
        scanner->scan(&tree.instance, "dom", false, false);
        EXPECT_EQ(c.heard, recorder.heard);
    }

    // The same action twice hears everything twice; cFileScanner skips catalog entries.
    tree.makeFolder("d2/s");
    tree.write("d2/s/c.wav", "");
    tree.mapFolder("dom2", "d2");
    tStrings full, bare;
    cFileScanner fullNames(&full, false), bareNames(&bare, true);
    cRecorder twice;
    const auto scanner = createScanForResources();
    scanner->addAction(&fullNames, "wav");
    scanner->addAction(&bareNames, nullptr);
    scanner->addAction(&twice, "wav");
    scanner->addAction(&twice, "wav");
    scanner->scan(&tree.instance, "dom2", false, false);
    EXPECT_EQ(tStrings{"s/c.wav"}, full);
    EXPECT_EQ(tStrings{"c.wav"}, bare);
    EXPECT_EQ((tStrings{"s/|c.wav", "s/|c.wav"}), twice.heard);
}

TEST_F(ResourceScannerTest, SkipsMetadataFilesAndIgnoredFolders)
{
    tree.mapFolder("dom", "d");
    tree.write("d/._a.wav", "");
    tree.write("d/b.wav", "");
    tree.write("d/._p.brik", "not a pack, still a file");
    for (const char* folder : {".git", ".github", ".svn", "IGNORE", "IGNORE_old", "ignore", "._meta", "keep"})
        tree.write(std::string("d/") + folder + "/f.wav", "");

    EXPECT_EQ((tStrings{"._p.brik", "b.wav", "._meta/f.wav", "ignore/f.wav", "keep/f.wav"}), filesOf("dom"));
}

// The folders a domain's redirection rows name as ignored ("appIGNORE,Tests") are passed over by a scan of every
// text that reads those rows: with a product folder, and without overrides, as well as the plain name.
TEST_F(ResourceScannerTest, IgnoreRowsApplyToEveryTextOfTheDomainThatReadsThem)
{
    tree.write(kAppFolder + "config.txt", "appIGNORE,local_|appIGNORE,Tests");
    for (const char* folder : {"local_skip", "Tests", "keep", "Test"})
        tree.write(kAppFolder + folder + "/f.lua", "");

    for (const char* domain : {"app", "NOOVERRIDEapp", "Brindle/app", "Brindle/NOOVERRIDEapp"})
    {
        SCOPED_TRACE(domain);
        // A fresh instance each time, so no text profits from rows another text has read.
        cIOResourceInstance instance(tree.roots);
        std::vector<std::string> names;
        cFileScanner collector(&names, false);
        const auto scanner = createScanForResources();
        scanner->addAction(&collector, nullptr);
        scanner->scan(&instance, domain, true, true);
        EXPECT_EQ((tStrings{"config.txt", "Test/f.lua", "keep/f.lua"}), names);
    }
}

// Another product's rows name folders of its own "app": a scan of ours still lists them, also when the other
// product's texts resolved first.
TEST_F(ResourceScannerTest, AnotherProductsIgnoreRowsDoNotHideFoldersOfOurs)
{
    tree.write(kAppFolder + "config.txt", "appIGNORE,Tests");
    tree.write("home/.local/share/Vantor Audio/Other Product/App/config.txt", "appIGNORE,Kits");
    for (const char* folder : {"Tests", "Kits"})
        tree.write(kAppFolder + folder + "/f.wav", "");
    for (const char* text : {"Other Product/app", "Other Product/NOOVERRIDEapp"})
        tree.instance.getResourcePath(text, nullptr);
    EXPECT_EQ((tStrings{"config.txt", "Kits/f.wav"}), filesOf("app"));
}

// The cached walk was made with the ignored names of its time: when a later reading of the rows names others, the
// next scan walks again instead of handing out the old listing.
TEST_F(ResourceScannerTest, ACachedWalkIsRedoneWhenTheDomainsIgnoredNamesChanged)
{
    tree.write(kAppFolder + "config.txt", "appIGNORE,Tests");
    for (const char* folder : {"Tests", "Kits"})
        tree.write(kAppFolder + folder + "/f.wav", "");
    gTraceFlag = true;
    EXPECT_EQ((tStrings{"config.txt", "Kits/f.wav"}), filesOf("app"));

    tree.write(kAppFolder + "config.txt", "appIGNORE,Kits");
    tree.instance.getResourcePath("NOOVERRIDEapp", nullptr); // reads the rows again
    EXPECT_EQ((tStrings{"config.txt", "Tests/f.wav"}), filesOf("app"));
    EXPECT_EQ((tStrings{"config.txt", "Tests/f.wav"}), filesOf("app")) << "and that walk is cached";
    gTraceFlag = false;
    EXPECT_EQ(2u, countOf("Refreshing scan cache"));
}

TEST_F(ResourceScannerTest, FilesBelowDepth19AreNotReported)
{
    tree.mapFolder("dom", "d");
    std::string folder = "d/";
    for (int depth = 0; depth < 25; ++depth)
    {
        tree.write(folder + "f" + std::to_string(depth) + ".txt", "");
        folder += "n/";
    }
    const tStrings files = filesOf("dom");
    ASSERT_EQ(20u, files.size());
    std::string deepest;
    for (int depth = 0; depth < 19; ++depth)
        deepest += "n/";
    EXPECT_NE(files.end(), std::find(files.begin(), files.end(), deepest + "f19.txt"));
}

// Links back to a folder's own ancestors made the walk multiply (two links: a million phantom files) or never end
// (three): each folder on disk is walked once, whatever the number of links and paths that lead to it.
TEST_F(ResourceScannerTest, LinkLoopsAreWalkedOnceWithinATimeBound)
{
    tree.mapFolder("dom", "d");
    tree.write("d/a.txt", "");
    tree.write("d/sub/b.txt", "");
    for (const char* link : {"d/l1", "d/l2", "d/l3"})
        std::filesystem::create_directory_symlink(".", tree / link);
    std::filesystem::create_directory_symlink(tree / "d", tree / "d/sub/root");
    std::filesystem::create_directory_symlink("..", tree / "d/sub/up");
    std::filesystem::create_directory_symlink("../sub", tree / "d/sub/self");

    // Run aside, so a walk that does not end fails this test instead of hanging the run.
    auto done = std::make_shared<std::promise<tStrings>>();
    std::future<tStrings> heard = done->get_future();
    std::thread([this, done] {
        cRecorder recorder;
        const auto scanner = createScanForResources();
        scanner->addAction(&recorder, nullptr);
        scanner->scan(&tree.instance, "dom", false, false);
        done->set_value(recorder.heard);
    }).detach();
    ASSERT_EQ(std::future_status::ready, heard.wait_for(std::chrono::seconds(60))) << "the walk did not end";
    EXPECT_EQ((tStrings{"|a.txt", "sub/|", "sub/|b.txt"}), heard.get());
}

TEST_F(ResourceScannerTest, AFolderReachedAlongTwoPathsIsListedOnce)
{
    tree.mapFolder("dom", "d");
    tree.write("d/x/f.txt", "");
    std::filesystem::create_directory_symlink("x", tree / "d/y");
    std::filesystem::create_directory_symlink("../x", tree / "d/x2");
    const tStrings files = filesOf("dom");
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(files[0] == "x/f.txt" || files[0] == "y/f.txt" || files[0] == "x2/f.txt") << files[0];
}

// Nothing outside the domain's folder is reported: not a file behind a link, not a folder behind one, not a link
// inside a folder whose name reads like a pack. The domain's folder itself may be a link.
TEST_F(ResourceScannerTest, LinksOutOfTheDomainAreNotReported)
{
    tree.write("outside/Params.csv", "SymbolName\n");
    tree.write("outside/kit/k.wav", "");
    tree.write("data/a.txt", "");
    tree.write("data/in/b.txt", "");
    tree.write("data/x.brik/inside.txt", "");
    std::filesystem::create_symlink(tree / "outside/Params.csv", tree / "data/Params.csv");
    std::filesystem::create_directory_symlink(tree / "outside/kit", tree / "data/kit");
    std::filesystem::create_symlink(tree / "outside/Params.csv", tree / "data/x.brik/leak.csv");
    std::filesystem::create_symlink(tree / "nowhere", tree / "data/dangling");
    std::filesystem::create_symlink("in/b.txt", tree / "data/alias.txt");
    std::filesystem::create_directory_symlink(tree / "data", tree / "linked");
    tree.mapFolder("dom", "data");
    tree.mapItem("viaLink", "linked/");

    // A folder named like a pack is reported as a file too, as every pack is.
    const tStrings expected = {"a.txt", "alias.txt", "x.brik", "in/b.txt", "x.brik/inside.txt"};
    EXPECT_EQ(expected, filesOf("dom"));
    EXPECT_EQ(expected, filesOf("viaLink"));
    EXPECT_TRUE(capture.anyContains("Resource catalog skips a link that leads out of its domain or nowhere: "
                                    + (tree / "data/Params.csv")));
}

TEST_F(ResourceScannerTest, CacheServesLaterScansUntilForcedOrCleared)
{
    tree.mapFolder("dom", "d");
    tree.write("d/a.txt", "a");
    EXPECT_EQ(tStrings{"a.txt"}, filesOf("dom"));

    // From the cache: the disk is not read again, and cached handles still open their files.
    std::filesystem::remove_all(tree / "d");
    cRecorder recorder;
    const auto scanner = createScanForResources();
    scanner->addAction(&recorder, "txt");
    scanner->scan(&tree.instance, "dom", false, false);
    ASSERT_EQ(tStrings{"|a.txt"}, recorder.heard);
    EXPECT_ANY_THROW(delete recorder.handles[0].openStream());

    // A forced rescan without caching finds nothing and leaves the domain out of the cache.
    EXPECT_EQ(tStrings{}, filesOf("dom", true, true));
    tree.write("d/b.txt", "b");
    EXPECT_EQ(tStrings{"b.txt"}, filesOf("dom"));

    // A forced rescan that caches replaces the entry; clearing empties the cache.
    tree.write("d/c.txt", "c");
    EXPECT_EQ(tStrings{"b.txt"}, filesOf("dom"));
    EXPECT_EQ((tStrings{"b.txt", "c.txt"}), filesOf("dom", true, false));
    std::filesystem::remove(tree / "d/b.txt");
    EXPECT_EQ((tStrings{"b.txt", "c.txt"}), filesOf("dom"));
    clearResourceScanCache();
    EXPECT_EQ(tStrings{"c.txt"}, filesOf("dom"));
}

TEST_F(ResourceScannerTest, ADomainTextNamingAnotherFolderIsWalkedAgain)
{
    tree.write("a/one.txt", "");
    tree.write("b/two.txt", "");
    tree.mapFolder("dom", "a");
    EXPECT_EQ(tStrings{"one.txt"}, filesOf("dom"));

    // The user points the domain at another folder: its listing is that folder's, not the first one's, and
    // pointing it back, with a file added there meanwhile, lists the first folder as it is now.
    tree.mapFolder("dom", "b");
    EXPECT_EQ(tStrings{"two.txt"}, filesOf("dom"));
    tree.write("a/three.txt", "");
    tree.mapFolder("dom", "a");
    EXPECT_EQ((tStrings{"one.txt", "three.txt"}), filesOf("dom"));
    // Unchanged, the text is served from the cache again.
    tree.write("a/four.txt", "");
    EXPECT_EQ((tStrings{"one.txt", "three.txt"}), filesOf("dom"));

    // Another resource instance in the process that resolves the same text elsewhere gets its own folder's files,
    // and handles that open them.
    cResourceFolderFixture other;
    other.write("c/five.txt", "5");
    other.mapFolder("dom", "c");
    cRecorder recorder;
    const auto scanner = createScanForResources();
    scanner->addAction(&recorder, "txt");
    scanner->scan(&other.instance, "dom", false, false);
    ASSERT_EQ(tStrings{"|five.txt"}, recorder.heard);
    pResourceInputStream stream(recorder.handles[0].openStream());
    EXPECT_EQ("5", readStreamToString(*stream));
}

TEST_F(ResourceScannerTest, EmptyFoldersAreCachedMissingOnesAreNot)
{
    tree.mapFolder("empty", "e");
    EXPECT_EQ(tStrings{}, filesOf("empty"));
    tree.write("e/late.txt", "");
    EXPECT_EQ(tStrings{}, filesOf("empty"));

    tree.mapItem("missing", "m/");
    EXPECT_EQ(tStrings{}, filesOf("missing"));
    tree.write("m/now.txt", "");
    EXPECT_EQ(tStrings{"now.txt"}, filesOf("missing"));
}

TEST_F(ResourceScannerTest, FailuresLeaveTheScanMutexFreeAndNothingCached)
{
    tree.write("plain.txt", "text");
    tree.mapItem("plain", "plain.txt");
    expectBrikError<xRZException>([&] { filesOf("plain"); }, "Could not open catalog (plain)");

    tree.mapFolder("dom", "d");
    tree.write("d/a.txt", "");
    tree.write("d/b.txt", "");
    struct cThrowing : iScanForResourcesAction
    {
        void onResourceFound(const std::string&, const std::string& name, const cResourceFileHandle&) override
        {
            heard.push_back(name);
            throw std::runtime_error("action failed");
        }
        tStrings heard;
    } throwing;
    const auto scanner = createScanForResources();
    scanner->addAction(&throwing, "txt");
    EXPECT_THROW(scanner->scan(&tree.instance, "dom", false, false), std::runtime_error);
    EXPECT_EQ(tStrings{"a.txt"}, throwing.heard);
    EXPECT_EQ((tStrings{"a.txt", "b.txt"}), filesOf("dom")); // the mutex is free again
}

TEST_F(ResourceScannerTest, ActionsMayScanAgain)
{
    tree.mapFolder("outer", "o");
    tree.mapFolder("inner", "i");
    tree.write("o/a.txt", "");
    tree.write("i/b.txt", "");
    struct cNested : iScanForResourcesAction
    {
        void onResourceFound(const std::string&, const std::string&, const cResourceFileHandle&) override
        {
            inside = test->filesOf("inner");
            again = test->filesOf("outer");
        }
        ResourceScannerTest* test = nullptr;
        tStrings inside, again;
    } nested;
    nested.test = this;
    const auto scanner = createScanForResources();
    scanner->addAction(&nested, "txt");
    scanner->scan(&tree.instance, "outer", false, false);
    EXPECT_EQ(tStrings{"b.txt"}, nested.inside);
    EXPECT_EQ(tStrings{"a.txt"}, nested.again);
}

TEST_F(ResourceScannerTest, ConcurrentScansOfOneDomainWalkItOnce)
{
    tree.mapFolder("dom", "d");
    for (int i = 0; i < 50; ++i)
        tree.write("d/s" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "");
    tree.instance.getResourcePath("dom", nullptr); // resolved before the threads start
    gTraceFlag = true;

    std::vector<tStrings> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] { result = filesOf("dom"); });
    for (auto& thread : threads)
        thread.join();
    gTraceFlag = false;

    EXPECT_EQ(50u, results[0].size());
    for (const auto& result : results)
        EXPECT_EQ(results[0], result);
    EXPECT_EQ(1u, countOf("Refreshing scan cache"));
    EXPECT_EQ(4u, countOf("Scanning dom"));
}

// A scan copies the domain's ignored folder names while another thread resolves further texts of that domain for the
// first time, each adding the rows it reads to the same list: the scan must never read the list while it grows.
TEST_F(ResourceScannerTest, ConcurrentScansWhileOtherTextsOfTheDomainResolve)
{
    constexpr int kProducts = 24;
    tree.write(kAppFolder + "config.txt", "appIGNORE,Tests");
    tree.write(kAppFolder + "Tests/t.lua", "");
    tree.write(kAppFolder + "Boot.lua", "");
    std::string rows;
    for (int row = 0; row < 8; ++row)
        rows += "appIGNORE,Other" + std::to_string(row) + "|";
    for (int product = 0; product < kProducts; ++product)
        tree.write("home/.local/share/Vantor Audio/P" + std::to_string(product) + "/App/config.txt", rows);
    tree.instance.getResourcePath("app", nullptr); // the scanned text is resolved before the threads start

    std::atomic<bool> resolved{false};
    std::vector<tStrings> scans;
    std::thread scanning([&] {
        while (!resolved.load() || scans.size() < 4)
            scans.push_back(filesOf("app", true));
    });
    std::thread resolving([&] {
        for (int product = 0; product < kProducts; ++product)
            tree.instance.getResourcePath(("P" + std::to_string(product) + "/app").c_str(), nullptr);
        resolved.store(true);
    });
    resolving.join();
    scanning.join();

    for (const tStrings& scan : scans)
        EXPECT_EQ((tStrings{"Boot.lua", "config.txt"}), scan);
}
