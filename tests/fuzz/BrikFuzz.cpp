// Reads arbitrary bytes as a Brik pack: the table of contents, every entry's
// layered stream and every nested folder, through the same file stream the
// framework uses (over an in-memory file). Refusals are exceptions of the
// pack readers; anything else, or a lookup that disagrees with the listing,
// is a fault.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "tamber/resources/BrikCatalog.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboFiles.h"
#include "utilities/StringUtils.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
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
