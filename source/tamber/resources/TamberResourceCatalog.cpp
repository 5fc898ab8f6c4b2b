#include "tamber/resources/TamberResourceCatalog.h"

#include <map>
#include <vector>

#include "platform/common/OSUtils.h"
#include "tamber/resources/TamberResourcesFiles.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboFilesException.h"
#include "utilities/OrboFilesPath.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

/** Orders names as find compares them: case ignored with tolower. */
struct cCaseInsensitiveLess
{
    bool operator()(const std::wstring& a, const std::wstring& b) const { return wcsicmpString(a, b) < 0; }
};

/** The catalog of a folder on disk (or the one-entry root that openResourceCatalog builds).
 *
 *  Every folder catalog knows the canonical path of its domain's folder: a
 *  symbolic link whose target lies outside it is neither listed nor opened, so
 *  nothing outside a domain is reached through it. The domain's folder itself
 *  may be a link; containment holds below what it leads to. */
class cRZExternalResourceCatalog : public iRZResourceCatalog
{
public:
    /** An empty catalog below the domain folder realRoot (canonical; empty: no link is followed). */
    explicit cRZExternalResourceCatalog(std::string realRoot) : realRoot(std::move(realRoot)) {}

    /** Appends an entry and indexes it under name; an equal name (case ignored) now finds this entry. */
    void addEntry(const OrboFiles::Path& path, const std::wstring& name)
    {
        entries.push_back(path);
        index[name] = static_cast<int32_t>(entries.size() - 1);
    }

    /** A catalog listing folder's items in the order the system gives them, leaving out links that lead out of
     *  the domain folder realRoot. */
    static std::unique_ptr<cRZExternalResourceCatalog> listFolder(const OrboFiles::Path& folder,
                                                                  const std::string& realRoot)
    {
        auto catalog = std::make_unique<cRZExternalResourceCatalog>(realRoot);
        std::vector<OrboFiles::Path> items;
        folder.listDirectory(items, OrboFiles::ListOptions());
        for (auto& item : items)
        {
            if (!itemStaysInsideFolder(realRoot, item.getNativePath()))
            {
                trace("Resource catalog skips a link that leads out of its domain or nowhere: %s",
                      wStringToNativePath(nativePathToWString(item.getNativePath().c_str())).c_str());
                continue;
            }
            // A resource is named by text: an item whose name is not UTF-8 cannot be asked for
            // by name, so it is left out rather than failing the whole folder.
            std::wstring name;
            try
            {
                name = item.getName();
            }
            catch (const OrboFiles::Exception&)
            {
                trace("Resource catalog skips an item whose name is not UTF-8: %s",
                      wStringToNativePath(nativePathToWString(item.getNativePath().c_str())).c_str());
                continue;
            }
            catalog->addEntry(item, name);
        }
        return catalog;
    }

    int32_t getCount() override { return static_cast<int32_t>(entries.size()); }

    void getName(int32_t i, wchar_t* buffer) override
    {
        copyToWideBuffer(entry(i).getName(), kResourceNameMaxLength, buffer);
    }

    uint32_t getModifiedTime(int32_t i) override
    {
        return static_cast<uint32_t>(OrboFiles::utcDateTimeToTime(entry(i).getInfo().modificationTime));
    }

    void getFileLocation(int32_t i, uint32_t* offsetHigh, uint32_t* offsetLow, uint32_t bufferLength,
                         wchar_t* buffer) override
    {
        if (offsetHigh != nullptr)
            *offsetHigh = 0;
        if (offsetLow != nullptr)
            *offsetLow = 0;
        if (buffer != nullptr)
            copyToWideBuffer(entry(i).toString(), bufferLength, buffer);
    }

    int32_t find(const wchar_t* name) override
    {
        if (name == nullptr)
            return -1;
        const auto found = index.find(name);
        return found == index.end() ? -1 : found->second;
    }

    bool isCatalog(int32_t i) override
    {
        const OrboFiles::Path& path = entry(i);
        return path.isDirectory() || hasFileExtension(wStringToNativePath(path.getName()), "brik");
    }

    iRZResourceCatalog* openCatalog(int32_t i) override;

    iRZResourceInputStream* openStream(int32_t i) override
    {
        try
        {
            // Checked again: the item may have been replaced by a link since it was listed.
            if (!staysInside(i))
                return nullptr;
            return newFileResourceStream(entry(i));
        }
        catch (...)
        {
            return nullptr;
        }
    }

private:
    const OrboFiles::Path& entry(int32_t i) const { return entries[static_cast<size_t>(i)]; }
    bool staysInside(int32_t i) const { return itemStaysInsideFolder(realRoot, entry(i).getNativePath()); }

    std::vector<OrboFiles::Path> entries;
    std::map<std::wstring, int32_t, cCaseInsensitiveLess> index;
    std::string realRoot;
};

/** The catalog of a pack: a pack file in a folder or a pack nested in another. */
class cRZBrikResourceCatalog : public iRZResourceCatalog
{
public:
    /** A catalog over catalog, kept readable by holder; baseOffset is added to every reported entry offset. */
    cRZBrikResourceCatalog(std::shared_ptr<scRZResourceInputStreamParent> holder, uint64_t baseOffset,
                           std::shared_ptr<cBrikCatalog> catalog)
        : holder(std::move(holder)), baseOffset(baseOffset), catalog(std::move(catalog))
    {
    }

    /** The catalog of the pack file at path (validates the pack; throws on any error). */
    static std::unique_ptr<cRZBrikResourceCatalog> openPackFile(const OrboFiles::Path& path)
    {
        auto file = std::make_shared<OrboFiles::ReadOnlyFile>(path, false);
        auto stream = std::make_shared<cBrikFileInputStream>(path, file.get());
        auto fileHolder = std::make_shared<scRZResourceInputStreamFileParent>(nullptr, std::move(file));
        auto streamHolder = std::make_shared<scRZResourceInputStreamStreamParent>(std::move(fileHolder), stream);
        auto packCatalog = std::make_shared<cBrikCatalog>(stream.get());
        return std::make_unique<cRZBrikResourceCatalog>(std::move(streamHolder), 0, std::move(packCatalog));
    }

    int32_t getCount() override { return catalog->getCount(); }

    void getName(int32_t i, wchar_t* buffer) override
    {
        copyToWideBuffer(catalog->getEntry(i).name, kResourceNameMaxLength, buffer);
    }

    uint32_t getModifiedTime(int32_t i) override
    {
        return static_cast<uint32_t>(OrboFiles::utcDateTimeToTime(catalog->getEntry(i).modifiedTime));
    }

    void getFileLocation(int32_t i, uint32_t* offsetHigh, uint32_t* offsetLow, uint32_t, wchar_t*) override
    {
        // Unsigned 64-bit addition: the carry of the low halves goes into the high half.
        const uint64_t offset = baseOffset + static_cast<uint64_t>(catalog->getEntry(i).dataOffset);
        if (offsetHigh != nullptr)
            *offsetHigh = static_cast<uint32_t>(offset >> 32);
        if (offsetLow != nullptr)
            *offsetLow = static_cast<uint32_t>(offset);
    }

    int32_t find(const wchar_t* name) override { return name == nullptr ? -1 : catalog->find(name); }

    bool isCatalog(int32_t i) override { return catalog->getEntry(i).isFolder(); }

    iRZResourceCatalog* openCatalog(int32_t i) override
    {
        try
        {
            std::shared_ptr<cBrikCatalog> nested = catalog->openSubCatalog(i);
            // Relative to the enclosing pack only: the parent's own base offset is not added.
            const uint64_t nestedBase = static_cast<uint64_t>(catalog->getEntry(i).dataOffset);
            return new cRZBrikResourceCatalog(makeEntryHolder(), nestedBase, std::move(nested));
        }
        catch (...)
        {
            return nullptr;
        }
    }

    iRZResourceInputStream* openStream(int32_t i) override
    {
        try
        {
            std::shared_ptr<iBrikInputStream> stream = catalog->openFile(i);
            return new cRZBrikResourceFile(makeEntryHolder(), std::move(stream));
        }
        catch (...)
        {
            return nullptr;
        }
    }

private:
    /** The holder of anything opened from this pack: its table of contents, then this catalog's holder. */
    std::shared_ptr<scRZResourceInputStreamParent> makeEntryHolder() const
    {
        return std::make_shared<scRZResourceInputStreamBrikCatalogParent>(holder, catalog);
    }

    // Declared first so that it outlives the catalog that reads from what it holds.
    std::shared_ptr<scRZResourceInputStreamParent> holder;
    uint64_t baseOffset;
    std::shared_ptr<cBrikCatalog> catalog;
};

iRZResourceCatalog* cRZExternalResourceCatalog::openCatalog(int32_t i)
{
    try
    {
        const OrboFiles::Path& path = entry(i);
        if (!staysInside(i))
            return nullptr;
        if (path.isDirectory())
            return listFolder(path, realRoot).release();
        return cRZBrikResourceCatalog::openPackFile(path).release();
    }
    catch (...)
    {
        return nullptr;
    }
}

} // namespace

std::wstring cResourceFileHandle::getName() const
{
    wchar_t buffer[kResourceNameMaxLength + 1];
    catalog->getName(index, buffer);
    return buffer;
}

iRZResourceInputStream* cResourceFileHandle::openStream() const
{
    iRZResourceInputStream* stream = catalog->openStream(index);
    if (stream == nullptr)
        throw xRZException("Could not open file (" + wStringToNativePath(getName()) + ")");
    return stream;
}

pResourceCatalog openResourceCatalog(iIOResourceInstance* resources, const std::string& name)
{
    const OrboFiles::Path path(resources->getResourcePath(name.c_str(), nullptr));
    // Resolved once: the domain folder may be a link as a whole; below it, links must stay inside.
    cRZExternalResourceCatalog root(realPathOf(path.getNativePath()));
    const std::wstring wideName = nativePathToWString(name.c_str());
    const bool exists = path.exists();
    if (exists)
        root.addEntry(path, wideName);
    if (gTraceFlag)
        trace("openResourceCatalogI: %s %p", name.c_str(), exists ? static_cast<void*>(&root) : nullptr);
    if (!exists)
        return nullptr;

    const int32_t index = root.find(wideName.substr(0, kResourceNameMaxLength).c_str());
    if (index < 0)
        TRACED_THROW(xRZException("Could not find catalog (" + name + ")"));
    if (gTraceFlag)
        trace("openResourceCatalog: %s %d", name.c_str(), index);
    iRZResourceCatalog* catalog = root.openCatalog(index);
    if (catalog == nullptr)
        TRACED_THROW(xRZException("Could not open catalog (" + name + ")"));
    return pResourceCatalog(catalog);
}
