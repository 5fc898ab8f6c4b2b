#include "tamber/resources/TamberResourceScanner.h"

#include <map>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>

#include "platform/common/OSUtils.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

/** One scanned entry: a catalog (sub-folder or pack) or a file, and its handle. */
struct cFileData
{
    bool isCatalog = false;
    cResourceFileHandle handle;
};

/** A walk's result, keyed by (folder, name) in byte order. */
using tScanResult = std::map<std::pair<std::string, std::string>, cFileData>;
using pScanResult = std::shared_ptr<const tScanResult>;

/** The deepest folder whose entries are recorded (the domain folder is 0). */
constexpr int kMaxScanDepth = 19;

/** Longest folder path a folder catalog reports for an entry (see folderIdentity). */
constexpr uint32_t kMaxFolderPathLength = 4096;

/** A folder on disk as the system knows it: device and inode. */
using tFolderIdentity = std::pair<dev_t, ino_t>;

/** The identity of the folder at path (links followed); false when it is no folder or cannot be reached. */
bool folderIdentityOf(const std::string& path, tFolderIdentity& identity)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    identity = {st.st_dev, st.st_ino};
    return true;
}

/** The identity of catalog entry index when it is a folder on disk; pack entries and packs have none. */
bool folderIdentity(iRZResourceCatalog& catalog, int32_t index, tFolderIdentity& identity)
{
    std::vector<wchar_t> path(kMaxFolderPathLength + 1, L'\0');
    catalog.getFileLocation(index, nullptr, nullptr, kMaxFolderPathLength, path.data());
    return path[0] != L'\0' && folderIdentityOf(wStringToNativePath(path.data()), identity);
}

/** Folder names never walked, whatever the domain. */
const wchar_t* const kIgnoredPrefixes[] = {L".svn", L".git", L"IGNORE"};

/** A cached walk and the folder it walked. */
struct cCachedScan
{
    std::wstring folder;
    /** The domain's ignored folder names the walk passed over. */
    std::vector<std::wstring> ignores;
    pScanResult result;
};

/** The process-wide cache and its mutex; never destroyed, so scans stay safe during process exit. */
struct cScanCache
{
    OrboThreads::Mutex mutex;
    std::map<std::string, cCachedScan> results;
};

cScanCache& getScanCache()
{
    static cScanCache* cache = new cScanCache;
    return *cache;
}

bool startsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isIgnoredFolder(const std::wstring& name, const std::vector<std::wstring>& domainIgnores)
{
    for (const wchar_t* prefix : kIgnoredPrefixes)
        if (startsWith(name, prefix))
            return true;
    for (const std::wstring& prefix : domainIgnores)
        if (startsWith(name, prefix))
            return true;
    return false;
}

class cScanForResources final : public iScanForResources
{
public:
    void addAction(iScanForResourcesAction* action, const char* extensions) override
    {
        const std::string text = extensions != nullptr ? extensions : "";
        if (text.empty())
        {
            records.push_back({action, ""});
            return;
        }
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find(';', start);
            if (end == std::string::npos)
                end = text.size();
            records.push_back({action, text.substr(start, end - start)});
            start = end + 1;
        }
    }

    void scan(iIOResourceInstance* resources, const char* domain, bool forceRescan, bool dontCache) override
    {
        if (domain == nullptr)
            TRACED_THROW(std::invalid_argument("scan: no domain"));
        if (gTraceFlag)
            trace("Scanning %s", domain);

        pScanResult result = findOrWalk(resources, domain, forceRescan, dontCache);

        for (const cRecord& record : records)
            for (const auto& [key, data] : *result)
            {
                if (!record.extension.empty() && !hasFileExtension(key.second, record.extension))
                    continue;
                record.action->onResourceFound(key.first, key.second, data.handle);
            }
    }

    /** Walks catalog, listed under folder at depth, into result; walked holds the folders on disk walked so far. */
    static void scanCatalog(const std::wstring& folder, const pResourceCatalog& catalog,
                            const std::vector<std::wstring>& domainIgnores, tScanResult& result, int depth,
                            std::set<tFolderIdentity>& walked)
    {
        if (gTraceFlag)
            trace("Scanning for resources in %ls", folder.c_str());
        if (depth > kMaxScanDepth)
            return;
        const int32_t count = catalog->getCount();
        if (count < 1)
            return;

        const std::string folderUtf8 = wStringToNativePath(folder);
        std::vector<std::wstring> names(static_cast<size_t>(count));
        wchar_t buffer[kResourceNameMaxLength + 1];
        for (int32_t i = 0; i < count; ++i)
        {
            catalog->getName(i, buffer);
            names[static_cast<size_t>(i)] = buffer;
            const std::string name = wStringToNativePath(buffer);
            // Pack files are reported as files too; "._" files are another system's metadata.
            if ((!catalog->isCatalog(i) && name.compare(0, 2, "._") != 0) || hasFileExtension(name, "brik"))
                result[{folderUtf8, name}] = cFileData{false, cResourceFileHandle(catalog, i)};
        }

        for (int32_t j = 0; j < count; ++j)
        {
            if (!catalog->isCatalog(j))
                continue;
            const std::wstring& name = names[static_cast<size_t>(j)];
            // Links can make a folder reachable along many paths, or from inside itself: each real
            // folder is walked once, so a loop neither hangs the walk nor multiplies its files.
            tFolderIdentity identity;
            const bool onDisk = folderIdentity(*catalog, j, identity);
            if (onDisk && walked.count(identity) != 0)
            {
                if (gTraceFlag)
                    trace("Skipping catalog %ls: its folder was walked already", name.c_str());
                continue;
            }
            pResourceCatalog child(catalog->openCatalog(j));
            if (child == nullptr)
            {
                if (gTraceFlag)
                    trace("Warning: could not open catalog %ls", name.c_str());
                continue;
            }
            if (isIgnoredFolder(name, domainIgnores))
            {
                if (gTraceFlag)
                    trace("Ignoring catalog %ls", name.c_str());
                continue;
            }
            if (onDisk)
                walked.insert(identity);
            const std::wstring childFolder = folder + name + L"/";
            result[{wStringToNativePath(childFolder), std::string()}] = cFileData{true, cResourceFileHandle(catalog, j)};
            scanCatalog(childFolder, child, domainIgnores, result, depth + 1, walked);
        }
    }

private:
    struct cRecord
    {
        iScanForResourcesAction* action;
        std::string extension;
    };

    /** The domain's result: the cached one, or a fresh walk (cached unless dontCache). */
    static pScanResult findOrWalk(iIOResourceInstance* resources, const std::string& domain, bool forceRescan,
                                  bool dontCache)
    {
        cScanCache& cache = getScanCache();
        OrboThreads::MutexLock lock(cache.mutex);
        // The text may now name another folder than the cached walk did (the domain was pointed elsewhere, or
        // another resource instance resolves it): that walk is not this folder's listing.
        const std::wstring folder = resources->getResourcePath(domain.c_str(), nullptr);
        // A copy the instance makes under its lock. The rows may have named other folders to pass over since the
        // cached walk (another text of the domain read them again): that walk is not this listing either.
        const std::vector<std::wstring> domainIgnores = resources->getDomainEntry(domain.c_str());
        const auto cached = cache.results.find(domain);
        if (cached != cache.results.end())
        {
            if (!forceRescan && cached->second.folder == folder && cached->second.ignores == domainIgnores)
                return cached->second.result;
            cache.results.erase(cached);
        }
        if (gTraceFlag)
            trace("Refreshing scan cache");

        auto result = std::make_shared<tScanResult>();
        const pResourceCatalog catalog = openResourceCatalog(resources, domain);
        if (catalog == nullptr)
            return result; // the folder may appear later: nothing is cached
        std::set<tFolderIdentity> walked;
        tFolderIdentity rootIdentity;
        if (folderIdentityOf(wStringToNativePath(folder), rootIdentity))
            walked.insert(rootIdentity);
        scanCatalog(L"", catalog, domainIgnores, *result, 0, walked);
        if (!dontCache)
            cache.results[domain] = cCachedScan{folder, domainIgnores, result};
        return result;
    }

    std::vector<cRecord> records;
};

} // namespace

std::shared_ptr<iScanForResources> createScanForResources()
{
    return std::make_shared<cScanForResources>();
}

void clearResourceScanCache()
{
    cScanCache& cache = getScanCache();
    OrboThreads::MutexLock lock(cache.mutex);
    cache.results.clear();
}

void forgetResourceScan(const char* domain)
{
    cScanCache& cache = getScanCache();
    OrboThreads::MutexLock lock(cache.mutex);
    cache.results.erase(domain ? std::string(domain) : std::string());
}

void cFileScanner::onResourceFound(const std::string& folder, const std::string& name, const cResourceFileHandle&)
{
    if (name.empty())
        return;
    out->push_back(namesOnly ? name : folder + name);
}
