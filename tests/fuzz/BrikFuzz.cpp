// Reads arbitrary bytes as a Brik pack: the table of contents, every entry's
// layered stream and every nested folder, through the same file stream the
// framework uses (over an in-memory file). Refusals are exceptions of the
// pack readers; anything else, or a lookup that disagrees with the listing,
// is a fault.
//
// The same bytes then build a folder tree on disk (folders, files, the input
// as a pack, links to ancestors, siblings, outside the domain and nowhere) that
// the resource scanner walks through the resource catalogs, opening every
// entry it reports. A walk that does not end, a reported path deeper than the
// scanner's bound, or an entry whose file lies outside the domain's folder is
// a fault.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "tamber/resources/BrikCatalog.h"
#include "tamber/resources/TamberResourceCatalog.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboFiles.h"
#include "utilities/StringUtils.h"
#include "utilities/Unicode.h"

namespace
{

constexpr int32_t kMaxEntriesPerCatalog = 64;
constexpr int64_t kReadBudget = 4 << 20; // bytes decoded per input, to keep each run short

void readEntry(const cBrikCatalog& catalog, int32_t index, int64_t& budget)
{
    auto stream = catalog.openFile(index);
    const int64_t size = stream->getSize();
    std::vector<uint8_t> chunk(65536);
    stream->setPosition(0);
    for (int64_t done = 0; done < size && budget > 0;)
    {
        const auto n = static_cast<int32_t>(std::min<int64_t>({size - done, 65536, budget}));
        stream->read(n, chunk.data());
        done += n;
        budget -= n;
    }
    // Seek back into the data and read a little again.
    if (size > 0)
    {
        stream->setPosition(size / 2);
        stream->read(static_cast<int32_t>(std::min<int64_t>(size - size / 2, 16)), chunk.data());
    }
}

void walk(const cBrikCatalog& catalog, int64_t& budget)
{
    const int32_t count = std::min(catalog.getCount(), kMaxEntriesPerCatalog);
    for (int32_t i = 0; i < count && budget > 0; ++i)
    {
        const cBrikEntryInfo entry = catalog.getEntry(i);
        const int32_t found = catalog.find(entry.name);
        if (found < 0 || wcsicmpString(catalog.getEntry(found).name, entry.name) != 0)
            __builtin_trap();
        try
        {
            if (entry.isFolder())
                walk(*catalog.openSubCatalog(i), budget);
            else
                readEntry(catalog, i, budget);
        }
        catch (const xRZException&)
        {
        }
        catch (const xEOFException&)
        {
        }
        catch (const OrboFiles::Exception&)
        {
        }
    }
}

// ---- The folder tree --------------------------------------------------------------------------

constexpr size_t kMaxTreeSteps = 48;
constexpr int kMaxTreeDepth = 24;   // deeper than the scanner walks, so its bound is reached
constexpr int kMaxReportedDepth = 20; // folders a reported key may hold: the domain folder's entries are depth 0

namespace fs = std::filesystem;

/** Builds a tree below domain from the bytes: each step takes one byte for its kind and one for a name. */
void buildTree(const fs::path& domain, const fs::path& outside, const uint8_t* data, size_t size)
{
    std::vector<fs::path> stack{domain};
    std::error_code ignored;
    for (size_t i = 0, step = 0; i + 1 < size && step < kMaxTreeSteps; i += 2, ++step)
    {
        const fs::path& here = stack.back();
        const std::string name = "n" + std::to_string(data[i + 1] % 8) + (data[i] & 0x80 ? ".brik" : "");
        switch (data[i] % 8)
        {
        case 0: // a folder, entered
            if (static_cast<int>(stack.size()) < kMaxTreeDepth && fs::create_directory(here / name, ignored))
                stack.push_back(here / name);
            break;
        case 1: // a small file
            std::ofstream(here / name, std::ios::binary).write(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
            break;
        case 2: // the input as a pack
            std::ofstream(here / (name + ".brik"), std::ios::binary).write(reinterpret_cast<const char*>(data), size);
            break;
        case 3: // a link to an ancestor: a loop
            fs::create_directory_symlink(stack[data[i + 1] % stack.size()], here / name, ignored);
            break;
        case 4: // a link out of the domain, to a folder or a file
            fs::create_symlink(data[i + 1] & 1 ? outside : outside / "secret.txt", here / name, ignored);
            break;
        case 5: // a relative link to a sibling, which may lead anywhere or nowhere
            fs::create_symlink(fs::path("..") / ("n" + std::to_string(data[i + 1] % 8)), here / name, ignored);
            break;
        case 6: // back up
            if (stack.size() > 1)
                stack.pop_back();
            break;
        default: // a link that leads nowhere
            fs::create_symlink(outside / "missing", here / name, ignored);
            break;
        }
    }
}

/** Opens every file the scan reports and checks where it lies. */
class cCheckingAction : public iScanForResourcesAction
{
public:
    /** realDomain: the canonical path of the domain's folder, ending in '/'. */
    explicit cCheckingAction(std::string realDomain) : realDomain(std::move(realDomain)) {}

    void onResourceFound(const std::string& folder, const std::string& name, const cResourceFileHandle& handle) override
    {
        if (std::count(folder.begin(), folder.end(), '/') > kMaxReportedDepth)
            __builtin_trap();
        const pResourceCatalog catalog = handle.getCatalog();
        std::vector<wchar_t> path(4097, L'\0');
        catalog->getFileLocation(handle.getIndex(), nullptr, nullptr, 4096, path.data());
        if (path[0] != L'\0')
        {
            // A folder entry: whatever it resolves to lies inside the domain.
            char* real = realpath(wStringToUtf8(path.data()).c_str(), nullptr);
            if (real != nullptr)
            {
                const std::string resolved = std::string(real) + "/";
                free(real);
                if (resolved.compare(0, realDomain.size(), realDomain) != 0)
                    __builtin_trap();
            }
        }
        if (name.empty())
            return;
        try
        {
            pResourceInputStream stream(handle.openStream());
            std::vector<char> bytes(64);
            const int64_t size = stream->getSize();
            stream->setPosition(0);
            stream->read(static_cast<int32_t>(std::min<int64_t>(size, 64)), bytes.data());
        }
        catch (const xRZException&)
        {
        }
        catch (const xEOFException&)
        {
        }
        catch (const OrboFiles::Exception&)
        {
        }
    }

private:
    std::string realDomain;
};

void scanGeneratedTree(const uint8_t* data, size_t size)
{
    // In memory where the system offers it: every input builds and removes a whole tree.
    std::error_code noShm;
    std::string pattern = std::string(fs::is_directory("/dev/shm", noShm) ? "/dev/shm" : "/tmp") + "/brik-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return;
    const fs::path top = pattern;
    const fs::path domain = top / "domain";
    const fs::path outside = top / "outside";
    std::error_code ignored;
    fs::create_directories(domain, ignored);
    fs::create_directories(outside, ignored);
    std::ofstream(outside / "secret.txt") << "outside";
    buildTree(domain, outside, data, size);

    char* real = realpath(domain.c_str(), nullptr);
    const std::string realDomain = real != nullptr ? std::string(real) + "/" : std::string();
    free(real);
    cIOResourceInstance instance{cDomainRoots()};
    instance.setDomainPath("fuzz", utf8ToWString((domain.string() + "/").c_str()));
    clearResourceScanCache();
    if (realDomain.empty())
    {
        fs::remove_all(top, ignored);
        return;
    }
    cCheckingAction checking(realDomain);
    const auto scanner = createScanForResources();
    scanner->addAction(&checking, nullptr);
    try
    {
        scanner->scan(&instance, "fuzz", true, true);
    }
    catch (const xRZException&)
    {
    }
    fs::remove_all(top, ignored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    scanGeneratedTree(data, size);

    static const int fd = memfd_create("brik-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    static const OrboFiles::Path path(L"/proc/self/fd/" + std::to_wstring(fd));

    OrboFiles::ReadOnlyFile file(path, false);
    cBrikFileInputStream stream(path, &file);
    int64_t budget = kReadBudget;
    try
    {
        cBrikCatalog catalog(&stream);
        walk(catalog, budget);
    }
    catch (const xRZException&)
    {
    }
    catch (const xEOFException&)
    {
    }
    catch (const OrboFiles::Exception&)
    {
    }
    return 0;
}
