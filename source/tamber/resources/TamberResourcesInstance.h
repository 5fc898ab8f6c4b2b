#pragma once
// The resource instance: the framework's one door to the file system. Every
// file is named by a resource domain and a path relative to its folder; the
// instance resolves domains to folders (overrides, redirection rows, the
// per-user folder, a cache of results) and runs the file operations on them.
//
// A relative resource path never leaves its domain's folder: absolute paths,
// ".." components and symbolic links that lead out are refused with
// "getResourcePath: path leaves its domain: <domain>:<path>" (fileExists
// answers false for a link that leads out). Only the domain
// "raw" takes absolute paths. Removing, moving or copying never takes a whole
// domain folder (an empty path) as its source or destination.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tamber/resources/ResourceLock.h"
#include "tamber/resources/TamberResourcesDomains.h"

/** The resource operations by (domain, path); paths are UTF-8, a null path means the domain folder. */
class iIOResourceInstance
{
public:
    virtual ~iIOResourceInstance() = default;

    /** The absolute path of a resource; "raw" takes the given text as the path. */
    virtual std::wstring getResourcePath(const char* iDomain, const char* iResourceSpec) = 0;
    /** Makes domain resolve to path from now on (path ends in '/'). */
    virtual void setDomainPath(const std::string& domain, const std::wstring& path) = 0;
    /** The plug-in bundle's file name; valid for the life of the process. */
    virtual const char* getApplicationFileName() = 0;
    /** True when a file or folder exists at the resource; false when a link on its way leads out of the domain. */
    virtual bool fileExists(const char* iDomain, const char* iResourceSpec) = 0;
    /** True when another holder has the resource's lock. */
    virtual bool isFileLocked(const char* iDomain, const char* iResourceSpec) = 0;
    /** Takes the resource's inter-process lock within timeoutMs; empty when not taken. */
    virtual pResourceLock lockFile(const char* iDomain, const char* iResourceSpec, int32_t timeoutMs) = 0;
    /** The file's size in bytes (0 for a folder). */
    virtual int64_t getFileSize(const char* iDomain, const char* iResourceSpec) = 0;
    /** The content modification time as "%Y-%m-%d - %H-%M-%S" (local time). */
    virtual std::string getFileModifiedTime(const char* iDomain, const char* iResourceSpec) = 0;
    /** True when the resource is an existing folder. */
    virtual bool isFolder(const char* iDomain, const char* iResourceSpec) = 0;
    /** Reads the whole file into out, followed by one 0 byte. */
    virtual void loadTextFile(const char* iDomain, const char* iResourceSpec, std::vector<char>& out) = 0;
    /** Replaces the file atomically with data (creating folders), or appends to an existing file. */
    virtual void saveFile(const char* iDomain, const char* iResourceSpec, const char* data, int64_t length,
                          bool append) = 0;
    /** Resolves the resource (fails for an unresolvable domain); changes nothing. */
    virtual void setPermissionsRecursive(const char* iDomain, const char* iResourceSpec) = 0;
    /** Copies a file or folder; with recursiveFallback a failed copy is retried as a merge. */
    virtual void copyFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                          const char* iDestinationResourceSpec, bool recursiveFallback) = 0;
    /** Moves a file or folder; both destination arguments null remove it. False (noThrow) or throws on failure. */
    virtual bool moveRenameFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                const char* iDestinationDomain, const char* iDestinationResourceSpec, bool noThrow) = 0;
    /** Unpacks a zip archive into the destination folder. */
    virtual void extractFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                             const char* iDestinationResourceSpec) = 0;
    /** Sets the file's mode to 0755. */
    virtual void setAsExecutable(const char* iDomain, const char* iResourceSpec) = 0;
    /** Bytes free for unprivileged users on the volume of an absolute path; -1 on failure. */
    virtual int64_t getFreeDiskSpace(const char* path) = 0;
    /** Creates the folder (or, with specIsFile, the folder that holds the file) with every missing parent. */
    virtual void createFolder(const char* iDomain, const char* iResourceSpec, bool specIsFile) = 0;
    /** True when the folder has no items. */
    virtual bool isFolderEmpty(const char* iDomain, const char* iResourceSpec) = 0;
    /**
     * A copy of the ignored folder names that the redirection rows of the text's product (its product folder, else
     * the domain's default product) gave its domain, whatever prefix it carries; none for a "NOREDIRECT" text. Each
     * resolution that reads the rows replaces the list with what it read.
     */
    virtual std::vector<std::wstring> getDomainEntry(const char* domain) = 0;
    /**
     * Opens or runs a resource (TamberResourcesExecute.h): "showfile" opens the folder that holds it, "web" the URL
     * in iResourceSpec; other types resolve the path, unpack a ".zip" spec beside itself and run the unpacked item,
     * then systemExecute.
     */
    virtual bool execute(const char* type, const char* iDomain, const char* iResourceSpec,
                         const char* parameters) = 0;
    /** Starts the running program's own file again with the argument "admin" (+ " " + extraArguments). */
    virtual void restartAsAdmin(const char* extraArguments) = 0;
};

/**
 * The steps of a domain's resolution that run; a domain text chooses them by
 * a prefix to its name ("NOOVERRIDEapp", "Brindle/NOREDIRECTuser").
 */
enum class eDomainLookup
{
    /** Overrides, then the redirection rows, then the domain's own folder. */
    kFull,
    /** Prefix "NOOVERRIDE": the redirection rows, then the domain's own folder. */
    kNoOverride,
    /** Prefix "NOREDIRECT": the domain's own folder only. */
    kNoRedirect,
};

/** The one implementation of iIOResourceInstance; shared by every plug-in instance of the process. */
class cIOResourceInstance : public iIOResourceInstance
{
public:
    /** An instance over the given roots, with empty caches. */
    explicit cIOResourceInstance(const cDomainRoots& roots);
    ~cIOResourceInstance() override;

    std::wstring getResourcePath(const char* iDomain, const char* iResourceSpec) override;
    void setDomainPath(const std::string& domain, const std::wstring& path) override;
    const char* getApplicationFileName() override;
    bool fileExists(const char* iDomain, const char* iResourceSpec) override;
    bool isFileLocked(const char* iDomain, const char* iResourceSpec) override;
    pResourceLock lockFile(const char* iDomain, const char* iResourceSpec, int32_t timeoutMs) override;
    int64_t getFileSize(const char* iDomain, const char* iResourceSpec) override;
    std::string getFileModifiedTime(const char* iDomain, const char* iResourceSpec) override;
    bool isFolder(const char* iDomain, const char* iResourceSpec) override;
    void loadTextFile(const char* iDomain, const char* iResourceSpec, std::vector<char>& out) override;
    void saveFile(const char* iDomain, const char* iResourceSpec, const char* data, int64_t length,
                  bool append) override;
    void setPermissionsRecursive(const char* iDomain, const char* iResourceSpec) override;
    void copyFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                  const char* iDestinationResourceSpec, bool recursiveFallback) override;
    bool moveRenameFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                        const char* iDestinationResourceSpec, bool noThrow) override;
    void extractFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                     const char* iDestinationResourceSpec) override;
    void setAsExecutable(const char* iDomain, const char* iResourceSpec) override;
    int64_t getFreeDiskSpace(const char* path) override;
    void createFolder(const char* iDomain, const char* iResourceSpec, bool specIsFile) override;
    bool isFolderEmpty(const char* iDomain, const char* iResourceSpec) override;
    std::vector<std::wstring> getDomainEntry(const char* domain) override;
    bool execute(const char* type, const char* iDomain, const char* iResourceSpec, const char* parameters) override;
    void restartAsAdmin(const char* extraArguments) override;

    /** The cached folder of a domain text (prefixes and product folder included), resolving it once. */
    std::wstring lookupDomainPath(const std::string& domain);
    /** The uncached folder of domain (a name without prefix) for productFolder (empty: the domain's default product)
        by the steps lookup takes. */
    std::wstring getPath(const std::wstring& productFolder, const std::string& domain, eDomainLookup lookup);
    /** basePath followed by the per-user folder ("<user id>/" from "user.csv", "-1/" without one). */
    std::wstring getUserPath(const std::wstring& basePath, const std::wstring& productFolder);
    /** The roots this instance resolves against. */
    const cDomainRoots& getRoots() const noexcept { return roots; }

    cIOResourceInstance(const cIOResourceInstance&) = delete;
    cIOResourceInstance& operator=(const cIOResourceInstance&) = delete;

private:
    // getResourcePath; with linkLeadsOut, a path whose existing part leads out of the domain
    // through a symbolic link sets it and gives "" instead of throwing (every other refusal throws).
    std::wstring resolveResourcePath(const char* iDomain, const char* iResourceSpec, bool* linkLeadsOut);
    // The resolved path of a resource that a removal, move or copy may take:
    // never the domain folder itself.
    std::wstring getItemPath(const char* iDomain, const char* iResourceSpec, const char* operation);

    // The steps of getPath, in the order it takes them; an empty result means "not found here".
    // An override: with a product folder, the installer's bundle in the programs folder; else findLocalOverride.
    std::wstring findOverride(const std::wstring& productFolder, const std::string& domain);
    // The installData folder inside the installer's bundle of productFolder in the programs folder.
    std::wstring findInstallerBundleOverride(const std::wstring& productFolder, const std::wstring& installData);
    // The domain's explicit override, else the installData folder in the plug-in bundle, else beside the binary.
    std::wstring findLocalOverride(const std::string& domain, const std::wstring& installData);
    // The folder the product's redirection rows name for domain (its "IGNORE" rows before it are kept as the
    // product's ignored names of the domain).
    std::wstring findRedirection(const std::wstring& productFolder, const std::wstring& product,
                                 const std::string& domain);
    // The redirection rows' text: the development line and the user's or the application's configuration file.
    std::wstring readRedirectionText(const std::string& productText);
    // The domain's own folder below the system folders (never empty; unknown domains throw).
    std::wstring defaultDomainFolder(const std::string& domain, const std::wstring& product);
    // The first existing product data folder in XDG order, else the one under the user's data folder.
    std::wstring findProductDataFolder(const std::wstring& relative);

    std::map<std::string, std::wstring> fDomainPaths;
    // The ignored folder names by (product folder, bare domain name).
    std::map<std::pair<std::wstring, std::string>, std::vector<std::wstring>> domainEntries;
    std::wstring cachedUserFolder;
    cDomainRoots roots;
    // Guards the three caches; never held across a nested resolution.
    std::mutex cacheMutex;
};

/** A new resource instance over the default roots (getDefaultDomainRoots). */
std::shared_ptr<iIOResourceInstance> createIOResourceInstance();
/** A new resource instance over roots. */
std::shared_ptr<iIOResourceInstance> createIOResourceInstance(const cDomainRoots& roots);

/** Lets a developer pick the redirection file; run once per process, on the first development redirection, while Option (Alt) is held. */
using tConfigurationChooser = void (*)(iIOResourceInstance& instance, const std::string& userConfigurationDomain);
/** Installs the chooser; nullptr removes it. */
void setConfigurationChooser(tConfigurationChooser chooser);
/** The chooser installed, or nullptr. */
tConfigurationChooser getConfigurationChooser();
