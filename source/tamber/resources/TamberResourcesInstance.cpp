/*
 * Turns a domain name and a relative spec into an absolute path and carries out file operations on
 * the result. resolveResourcePath checks the spec's text, gets the domain's folder from
 * lookupDomainPath and then checks the links on the way down. A folder is searched for once per
 * domain text and then cached; getPath tries an override, then the product's redirection rows,
 * then the default folder. Those steps call back into fileExists and loadTextFile, using prefixed
 * domain texts that skip the step in progress, which keeps the recursion finite. cacheMutex guards
 * the cached folders, rows and user folder, and must not be held while a domain is being resolved.
 */
#include "tamber/resources/TamberResourcesInstance.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "tamber/resources/TamberResourcesFiles.h"
#include "utilities/Alerts.h"
#include "utilities/CSVParser.h"
#include "utilities/CSVReader.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboFilesFile.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

// Shared by the whole process: the chooser gets one chance, in whichever instance first reads a
// redirection text with developmentRedirection set.
std::atomic<bool> gRedirectionChooserRan{false};
// Atomic, so that it can be replaced while another thread is resolving a domain.
std::atomic<tConfigurationChooser> gConfigurationChooser{nullptr};


// Uses lstat, so a link counts as existing even when its target is missing.
bool existsAt(const std::wstring& path)
{
    struct stat st;
    return !path.empty() && lstat(wStringToNativePath(path).c_str(), &st) == 0;
}

// Uses stat, unlike existsAt, so a link that leads to a folder counts as one.
bool isFolderAt(const std::wstring& path)
{
    struct stat st;
    return !path.empty() && stat(wStringToNativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The empty path for an empty text (the file library refuses to build one).
OrboFiles::Path toPath(const std::wstring& text)
{
    return text.empty() ? OrboFiles::Path() : OrboFiles::Path(text);
}

// The product assumed when the domain text names none: "vst" gives the online installer's name,
// "user" the plugin's name.
std::wstring defaultProductFolder(const std::string& domain)
{
    if (domain == "app_kt")
        return L"Kestrel Tide";
    static const std::set<std::string> installerDomains = {"vst", "vst_x86", "au", "aax", "aax_x86", "rtas", "gbi"};
    if (installerDomains.count(domain) != 0)
        return nativePathToWString(getOnlineInstallerName());
    return nativePathToWString(getPluginName());
}

// The domains that live inside a product's data folder. Null sends defaultDomainFolder to the
// system path instead.
const wchar_t* applicationSubFolder(const std::string& domain)
{
    if (domain == "app")
        return L"App";
    if (domain == "luasystem")
        return L"LuaSystem";
    if (domain == "sound")
        return L"Sound Data";
    return nullptr;
}

// The domain-text prefixes that choose a lookup (eDomainLookup); at most one is read.
constexpr const char* kNoOverridePrefix = "NOOVERRIDE";
// Skips the override step too, since getPath looks for overrides only in a full lookup.
constexpr const char* kNoRedirectPrefix = "NOREDIRECT";

const char* lookupPrefix(eDomainLookup lookup)
{
    switch (lookup)
    {
    case eDomainLookup::kNoOverride:
        return kNoOverridePrefix;
    case eDomainLookup::kNoRedirect:
        return kNoRedirectPrefix;
    case eDomainLookup::kFull:
        break;
    }
    return "";
}

struct cDomainLookup
{
    eDomainLookup lookup;
    std::string domain;
};

// A domain name and the lookup its prefix chooses: "NOREDIRECT" is read
// before "NOOVERRIDE", and only one of them ("NOREDIRECTNOOVERRIDEapp" names
// the domain "NOOVERRIDEapp").
cDomainLookup splitLookupPrefix(const std::string& text)
{
    // "NOREDIRECTapp" gives kNoRedirect and "app"; a text without a prefix gives kFull and is kept
    // whole.
    for (const eDomainLookup lookup : {eDomainLookup::kNoRedirect, eDomainLookup::kNoOverride})
    {
        const std::string_view prefix = lookupPrefix(lookup);
        if (std::string_view(text).starts_with(prefix))
            return {lookup, text.substr(prefix.size())};
    }
    return {eDomainLookup::kFull, text};
}

// The rows of a redirection text: one per line, "|" also ending a line.
cCSVTableWide parseRedirectionRows(std::wstring text)
{
    // Makes "a,b|c,d" two rows, the same as if the text held a line break.
    for (auto& c : text)
        if (c == L'|')
            c = L'\n';

    cCSVTableWide table;
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t position = 0; position < length;)
    {
        const int32_t consumed =
            readCSVRowWide(table, text.data() + position, length - position, L',', L'"', L'\r', L'\n');
        // Without this a reader that consumes nothing would keep the loop at the same position
        // forever.
        if (consumed <= 0)
            break;
        position += consumed;
    }
    return table;
}

// Texts handed out as const char* for the life of the process.
const char* internText(const std::string& text)
{
    static std::mutex mutex;
    // A set's elements do not move when others are added, so the pointers handed out stay valid.
    // The set is allocated and never destroyed, which keeps them valid even while other static
    // objects are torn down at exit. Equal texts share one entry.
    static std::set<std::string>* const texts = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    return texts->insert(text).first->c_str();
}

// Runs body and rethrows its failure as one runtime_error that names the
// operation and the resource.
template <typename tBody>
auto wrapErrors(const char* exceptionText, const char* unknownText, const char* iDomain, const char* iResourceSpec,
                tBody body) -> decltype(body())
{
    // The handlers only build the text; the throw comes after them, so both kinds of failure leave
    // through one place. On success the body's own result is returned from inside the try, and a
    // void body works as well.
    std::string error;
    try
    {
        return body();
    }
    catch (const std::exception& e)
    {
        error = std::string(exceptionText) + e.what() + " | resource: " + resourceAsString(iDomain, iResourceSpec);
    }
    catch (...)
    {
        error = std::string(unknownText) + resourceAsString(iDomain, iResourceSpec);
    }
    TRACED_THROW(std::runtime_error(error));
}

} // namespace

void setConfigurationChooser(tConfigurationChooser chooser)
{
    gConfigurationChooser.store(chooser);
}

tConfigurationChooser getConfigurationChooser()
{
    return gConfigurationChooser.load();
}

std::shared_ptr<iIOResourceInstance> createIOResourceInstance()
{
    return std::make_shared<cIOResourceInstance>(getDefaultDomainRoots());
}

std::shared_ptr<iIOResourceInstance> createIOResourceInstance(const cDomainRoots& roots)
{
    return std::make_shared<cIOResourceInstance>(roots);
}

cIOResourceInstance::cIOResourceInstance(const cDomainRoots& roots) : roots(roots) {}

cIOResourceInstance::~cIOResourceInstance() = default;

// ---------------------------------------------------------------------------
// Resolution

std::wstring cIOResourceInstance::getResourcePath(const char* iDomain, const char* iResourceSpec)
{
    return resolveResourcePath(iDomain, iResourceSpec, nullptr);
}

// Treats two ways out of a domain differently. A spec that leaves by its text, absolute or with
// "..", throws in every case. One that is led out by a link throws only when linkLeadsOut is null;
// otherwise the flag is set and the result is empty. The flag is never reset here, so the caller
// must start it at false.
std::wstring cIOResourceInstance::resolveResourcePath(const char* iDomain, const char* iResourceSpec,
                                                      bool* linkLeadsOut)
{
    const std::string spec = iResourceSpec != nullptr ? iResourceSpec : "";
    if (gTraceFlag)
        trace("getResourcePath start %s %s", iDomain != nullptr ? iDomain : "NULL", spec.c_str());
    if (iDomain == nullptr)
        TRACED_THROW(std::invalid_argument("getResourcePath: no domain"));
    const std::string domain = iDomain;

    std::wstring result;
    // In "raw" the spec is the complete path, and none of the containment checks apply.
    if (domain == "raw")
        result = nativePathToWString(spec.c_str());
    else
    {
        if (!isContainedSpec(spec))
            TRACED_THROW(std::runtime_error("getResourcePath: path leaves its domain: "
                                            + resourceAsString(iDomain, iResourceSpec)));
        // An empty domain still has its spec's text checked, but no folder is put in front of it.
        if (domain.empty())
            result = nativePathToWString(spec.c_str());
        else
        {
            const std::wstring folder = lookupDomainPath(domain);
            if (!staysInsideFolder(wStringToNativePath(folder), spec))
            {
                if (linkLeadsOut != nullptr)
                {
                    *linkLeadsOut = true;
                    return std::wstring();
                }
                TRACED_THROW(std::runtime_error("getResourcePath: path leaves its domain: "
                                                + resourceAsString(iDomain, iResourceSpec)));
            }
            // The two texts are joined without a separator, so a domain's folder has to end in a
            // slash, including one given to setDomainPath.
            result = folder + nativePathToWString(spec.c_str());
        }
    }
    if (gTraceFlag)
        trace("getResourcePath end %s %s: %s", domain.c_str(), spec.c_str(), wStringToNativePath(result).c_str());
    return result;
}

std::wstring cIOResourceInstance::lookupDomainPath(const std::string& domain)
{
    {
        // Held only for the look into the cache. The search below comes back here for other
        // domains through fileExists, and a std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(cacheMutex);
        const auto found = fDomainPaths.find(domain);
        if (found != fDomainPaths.end())
            return found->second;
    }
    std::wstring path;
    // The first slash separates the product from the domain, and a lookup prefix is read only
    // after it: "Prod/NOREDIRECTapp" is product "Prod", lookup kNoRedirect, domain "app". Without
    // a slash the product is left empty and getPath fills in the default.
    const size_t slash = domain.find('/');
    if (slash == std::string::npos)
    {
        const cDomainLookup name = splitLookupPrefix(domain);
        path = getPath(std::wstring(), name.domain, name.lookup);
        if (gTraceFlag)
            trace("Domain %s = %s", domain.c_str(), wStringToNativePath(path).c_str());
    }
    else
    {
        const std::string productFolder = domain.substr(0, slash);
        // The product folder becomes a path component of the domain's folder.
        if (productFolder == "." || productFolder == "..")
            TRACED_THROW(std::runtime_error("lookupDomainPath: invalid product folder: " + domain));
        const cDomainLookup name = splitLookupPrefix(domain.substr(slash + 1));
        path = getPath(utf8ToWString(productFolder.c_str()), name.domain, name.lookup);
    }
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Another thread may have finished the same search meanwhile. emplace keeps the entry that
    // came first, so both return the same folder. The key is the whole text, prefix included, so
    // "app" and "NOREDIRECTapp" are cached apart.
    return fDomainPaths.emplace(domain, path).first->second;
}

void cIOResourceInstance::setDomainPath(const std::string& domain, const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(cacheMutex);
    const size_t slash = domain.find('/');
    if (slash != std::string::npos)
    {
        const std::string head = domain.substr(0, slash + 1);
        const std::string name = domain.substr(slash + 1);
        // For "Prod/app" this drops "Prod/NOOVERRIDEapp" and "Prod/NOREDIRECTapp", so that their
        // next use searches again.
        for (const char* prefix : {kNoOverridePrefix, kNoRedirectPrefix})
        {
            const std::string key = head + prefix + name;
            if (fDomainPaths.erase(key) != 0 && gTraceFlag)
                trace("clearing fDomainPaths:%s", key.c_str());
        }
    }
    // Assigned rather than emplaced, so the given path replaces one that was already cached.
    fDomainPaths[domain] = path;
}

std::vector<std::wstring> cIOResourceInstance::getDomainEntry(const char* domain)
{
    // The rows a resolution reads are kept under its product and bare domain name (findRedirection), whatever
    // prefix the text carried; a text that skips the redirection rows has none of them.
    const std::string text = domain != nullptr ? domain : "";
    const size_t slash = text.find('/');
    const cDomainLookup name = splitLookupPrefix(slash == std::string::npos ? text : text.substr(slash + 1));
    if (name.lookup == eDomainLookup::kNoRedirect)
        return {};
    // As getPath names it: an empty product folder means the domain's default product.
    const std::wstring folder = slash == std::string::npos ? std::wstring() : utf8ToWString(text.substr(0, slash).c_str());
    const std::wstring product = folder.empty() ? defaultProductFolder(name.domain) : folder;
    // A copy made under the lock: another text of the domain may be resolving meanwhile.
    std::lock_guard<std::mutex> lock(cacheMutex);
    // The list stays empty until a lookup has reached findRedirection for this product and domain;
    // a domain whose override was found first never gets that far.
    const auto found = domainEntries.find({product, name.domain});
    return found != domainEntries.end() ? found->second : std::vector<std::wstring>();
}

std::wstring cIOResourceInstance::getPath(const std::wstring& productFolder, const std::string& domain,
                                          eDomainLookup lookup)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("getPath start %s%s", lookupPrefix(lookup), domain.c_str());
    // Both names are needed below: productFolder, possibly empty, decides where overrides are
    // sought, while product has the default filled in and selects the redirection text and the
    // default folder.
    const std::wstring product = productFolder.empty() ? defaultProductFolder(domain) : productFolder;

    std::wstring result;
    // The first step that gives a non-empty path wins. kNoOverride starts at the redirection rows,
    // and kNoRedirect goes straight to the default folder.
    if (lookup == eDomainLookup::kFull)
        result = findOverride(productFolder, domain);
    if (result.empty() && lookup != eDomainLookup::kNoRedirect)
        result = findRedirection(productFolder, product, domain);
    if (result.empty())
        result = defaultDomainFolder(domain, product);

    if (gTraceFlag)
        trace("getPath end %s %s", domain.c_str(), narrowString(result).c_str());
    return result;
}

std::wstring cIOResourceInstance::findOverride(const std::wstring& productFolder, const std::string& domain)
{
    // For the domain "sound" this is "installData/installData_sound", relative to each place that
    // is searched.
    const std::wstring installData = L"installData/installData_" + widenString(domain);
    // A text that names a product looks only into that product's bundle in the programs folder;
    // one without looks around the running program.
    const std::wstring result = productFolder.empty() ? findLocalOverride(domain, installData)
                                                      : findInstallerBundleOverride(productFolder, installData);
    if (!result.empty() && gTraceFlag)
        trace("Domain overridden: %s/%s = %s", wStringToNativePath(productFolder).c_str(), domain.c_str(),
              wStringToNativePath(result).c_str());
    return result;
}

std::wstring cIOResourceInstance::findInstallerBundleOverride(const std::wstring& productFolder,
                                                              const std::wstring& installData)
{
    std::wstring candidate;
    try
    {
        // The lookup has to skip overrides: a full lookup of "prg" would come straight back to
        // this method and never end.
        candidate = getPath(productFolder, "prg", eDomainLookup::kNoOverride) + productFolder
                    + L".app/Contents/Resources/" + installData;
    }
    catch (const std::exception& e)
    {
        // No programs folder on this machine: then there is no installer bundle either.
        if (gTraceFlag)
            trace("prg bundle override skipped: %s", e.what());
    }
    if (gTraceFlag)
        trace("prg bundle override: %s", wStringToNativePath(candidate).c_str());
    // After a failure above the candidate is still empty, which existsAt reports as missing, so
    // the search goes on with the redirection rows.
    return existsAt(candidate) ? candidate + L"/" : std::wstring();
}

std::wstring cIOResourceInstance::findLocalOverride(const std::string& domain, const std::wstring& installData)
{
    const std::wstring given = getDomainOverride(domain);
    if (gTraceFlag && !given.empty())
        trace("explicit override: %s", wStringToNativePath(given).c_str());
    // An explicit override that does not exist is passed over, and the two places near the program
    // are tried next.
    if (existsAt(given))
        return withTrailingSlash(given);

    // Taken straight from getSystemPath: resolving "binary" as a domain would search for its
    // override and arrive here again.
    const std::wstring binary = getSystemPath("binary", roots);
    const std::wstring inBundle =
        binary + nativePathToWString(roots.applicationFileName.c_str()) + L"/Contents/Resources/" + installData;
    if (gTraceFlag)
        trace("bundle override: %s", wStringToNativePath(inBundle).c_str());
    if (existsAt(inBundle))
        return inBundle + L"/";

    // The last place tried; when it is missing too, the empty result tells getPath that there is
    // no override.
    const std::wstring besideBinary = binary + installData;
    if (gTraceFlag)
        trace("next to exe override: %s", wStringToNativePath(besideBinary).c_str());
    return existsAt(besideBinary) ? besideBinary + L"/" : std::wstring();
}

std::wstring cIOResourceInstance::findRedirection(const std::wstring& productFolder, const std::wstring& product,
                                                  const std::string& domain)
{
    // Each row holds a key and a value. For the domain "sound", the row "sound,/data/snd"
    // redirects it to "/data/snd/", and "soundIGNORE,x" adds "x" to its ignored names.
    const cCSVTableWide table = parseRedirectionRows(readRedirectionText(wStringToNativePath(product)));
    // The ignored names are this product's: every text of the domain that resolves reads the same rows
    // again, and they replace what an earlier reading kept rather than repeat it.
    std::vector<std::wstring> ignored;
    // Moves the list away, so it must run just once, on whichever way the method is left. It
    // stores an empty list as well, which clears the names of an earlier reading.
    const auto keepIgnored = [&] {
        std::lock_guard<std::mutex> lock(cacheMutex);
        domainEntries[{product, domain}] = std::move(ignored);
    };
    for (const auto& row : table.rows)
    {
        const std::wstring field1 = row.size() > 0 ? std::wstring(row[0].data()) : std::wstring();
        // A row with a single cell gives an empty second field instead of a read past its end.
        const std::wstring field2 = row.size() > 1 ? std::wstring(row[1].data()) : std::wstring();
        const std::string key = wStringToNativePath(field1);
        // The first row for the domain ends the search, so rows further up win over those below.
        if (key == domain)
        {
            keepIgnored();
            std::wstring result = withTrailingSlash(field2);
            // A redirected user folder still gets the part for the user id, as the default one
            // does.
            if (domain == "user")
                result = getUserPath(result, product);
            if (gTraceFlag)
                trace("Domain redirected: %s/%s = %s", wStringToNativePath(productFolder).c_str(), domain.c_str(),
                      wStringToNativePath(result).c_str());
            return result;
        }
        if (key == domain + "IGNORE")
            ignored.push_back(field2);
    }
    keepIgnored();
    return std::wstring();
}

std::wstring cIOResourceInstance::readRedirectionText(const std::string& productText)
{
    // The redirection text is itself found through the "app" domain. Without the prefix that
    // lookup would ask for the redirection text again and never end.
    std::string configDomain = productText + "/" + kNoRedirectPrefix + "app";
    std::string configSpec = "config.txt";
    std::wstring text;
    if (roots.developmentRedirection)
    {
        const std::string userConfigDomain = productText + "/" + kNoRedirectPrefix + "user";
        // exchange marks the chance as used even when no chooser is installed or the key is not
        // held.
        const bool firstTime = !gRedirectionChooserRan.exchange(true);
        const tConfigurationChooser chooser = gConfigurationChooser.load();
        // Runs before the test below, so that a configuration the chooser writes to this domain is
        // already picked up in the same call.
        if (firstTime && chooser != nullptr && isKeyDown(3))
            chooser(*this, userConfigDomain);
        // The user's configuration takes the place of config.txt; the two are not merged.
        if (fileExists(userConfigDomain.c_str(), "Settings/default.config"))
        {
            configDomain = userConfigDomain;
            configSpec = "Settings/default.config";
        }
        // Put in front of the file's text: findRedirection takes the first matching row, so these
        // rows win over the file's. The line break keeps the last of them apart from the file's
        // first row.
        if (roots.hasTamberDomain)
            text = nativePathToWString(roots.tamberDomain.c_str()) + L"\n";
    }
    if (fileExists(configDomain.c_str(), configSpec.c_str()))
    {
        std::vector<char> data;
        loadTextFile(configDomain.c_str(), configSpec.c_str(), data);
        // loadTextFile ends the data with a zero, so it can be read as a C string.
        text += nativePathToWString(data.data());
    }
    return text;
}

std::wstring cIOResourceInstance::defaultDomainFolder(const std::string& domain, const std::wstring& product)
{
    const std::wstring maker = nativePathToWString(getPluginManufacturer());
    // Gives "maker/product/App/" and the like, searched for in the data folders rather than taken
    // from getSystemPath.
    if (const wchar_t* sub = applicationSubFolder(domain))
        return findProductDataFolder(maker + L"/" + product + L"/" + sub + L"/");

    // The system's base folder for the domain. The cases below add to it; a domain they do not
    // name uses it unchanged.
    std::wstring result = getSystemPath(domain, roots);
    if (domain == "user")
        result = getUserPath(result + product + L"/", product);
    else if (domain == "extmidi")
        result += product + L"/External MIDI Files/";
    else if (domain == "logs")
        result += nativePathToWString(getPluginName()) + L" Logs/";
    else if (domain == "prg")
    {
        // The online installer sits directly in the programs folder, while other products sit in
        // the maker's folder below it.
        if (product != nativePathToWString(getOnlineInstallerName()))
            result += maker + L"/";
    }
    else if (domain == "cache")
        result += maker + L"/" + product + L"/";
    return result;
}

std::wstring cIOResourceInstance::findProductDataFolder(const std::wstring& relative)
{
    // Product data in XDG order: per-user data first, then the machine's.
    if (isFolderAt(withTrailingSlash(roots.dataHome) + relative))
        return withTrailingSlash(roots.dataHome) + relative;
    // The folders are tried in their given order, and the first that holds the product's data
    // wins.
    for (const std::wstring& folder : roots.dataDirs)
        if (isFolderAt(withTrailingSlash(folder) + relative))
            return withTrailingSlash(folder) + relative;
    // Nothing was found: the path below the user folder is returned although it does not exist, so
    // the caller still gets a definite place.
    return getSystemPath("user", roots) + relative;
}

std::wstring cIOResourceInstance::getUserPath(const std::wstring& basePath, const std::wstring& productFolder)
{
    if (gTraceFlag)
        trace("getUserPath start: %s: %s", wStringToNativePath(productFolder).c_str(), wStringToNativePath(basePath).c_str());
    std::wstring userFolder;
    // These products have no folder per user, and basePath is returned as it is. For the installer
    // this also ends a recursion: the user id is read from the installer's own "user" domain,
    // whose resolution passes through here.
    if (productFolder != nativePathToWString(getOnlineInstallerName()) && productFolder != L"Kestrel Tide")
    {
        {
            // The id is read once per instance and then used for all products.
            std::lock_guard<std::mutex> lock(cacheMutex);
            userFolder = cachedUserFolder;
        }
        if (userFolder.empty())
        {
            // Stays in use when there is no user.csv or its first cell is empty.
            std::string userId = "-1";
            const std::string installerUser = std::string(getOnlineInstallerName()) + "/user";
            if (fileExists(installerUser.c_str(), "user.csv"))
            {
                std::vector<char> data;
                loadTextFile(installerUser.c_str(), "user.csv", data);
                const cCSVParser parser(data.data(), -1, ',', '"', '\r', '\n');
                const std::string first = parser.getCell(0, 0);
                if (!first.empty())
                    userId = first;
            }
            if (gTraceFlag)
                trace("getUserPath userId: %s", userId.c_str());
            // The id names a folder below the product's user folder: one plain component only,
            // judged on the text as it will be used (an overlong "." is no way out).
            std::wstring decodedId = utf8ToWString(userId.c_str());
            // An id such as "12/.." contains a slash and is replaced by "-1" instead of being
            // appended to basePath.
            if (decodedId.find(L'/') != std::wstring::npos || decodedId == L"." || decodedId == L".." ||
                decodedId.find(wchar_t(0xFFFD)) != std::wstring::npos)
            {
                trace("getUserPath: user id is no folder name, using -1: %s", wStringToNativePath(decodedId).c_str());
                decodedId = L"-1";
            }
            {
                std::lock_guard<std::mutex> lock(cacheMutex);
                // Two threads may both have read the file. The first one stored wins, and both go
                // on with that value.
                if (cachedUserFolder.empty())
                    cachedUserFolder = decodedId + L"/";
                userFolder = cachedUserFolder;
            }
            if (userFolder != L"-1/")
            {
                const OrboFiles::Path own(basePath + userFolder);
                const OrboFiles::Path shared(basePath + L"-1/");
                // A user whose folder is not there yet starts with a copy of the "-1" folder. A
                // folder that exists is left as it is.
                if (!own.exists() && shared.exists())
                {
                    if (gTraceFlag)
                        trace("getUserPath copying -1 folder");
                    copyRecursive(shared, own);
                }
            }
        }
    }
    if (gTraceFlag)
        trace("getUserPath end: %s", wStringToNativePath(basePath + userFolder).c_str());
    return basePath + userFolder;
}

// ---------------------------------------------------------------------------
// Operations

std::wstring cIOResourceInstance::getItemPath(const char* iDomain, const char* iResourceSpec, const char* operation)
{
    // Guards the operations that replace, move or delete an item: with an empty spec or "./",
    // moveRenameFile could otherwise remove a whole domain. "raw" is exempt because its spec is
    // the full path. A null domain passes here and is refused by getResourcePath.
    if (iDomain != nullptr && strcmp(iDomain, "raw") != 0
        && specNamesFolderItself(iResourceSpec != nullptr ? iResourceSpec : ""))
        TRACED_THROW(std::runtime_error(std::string(operation) + ": the whole domain folder is refused: "
                                        + resourceAsString(iDomain, iResourceSpec)));
    return getResourcePath(iDomain, iResourceSpec);
}

const char* cIOResourceInstance::getApplicationFileName()
{
    // The instance's own string ends with the instance; the interned copy stays valid for callers
    // that keep the pointer.
    return internText(roots.applicationFileName);
}

bool cIOResourceInstance::fileExists(const char* iDomain, const char* iResourceSpec)
{
    // What a link leads to outside the domain is no resource of it: it does not exist here.
    bool linkLeadsOut = false;
    // Passing the flag turns a link that leads out into a plain false. A spec that leaves by its
    // text still throws.
    const std::wstring path = resolveResourcePath(iDomain, iResourceSpec, &linkLeadsOut);
    return !linkLeadsOut && toPath(path).exists();
}

bool cIOResourceInstance::isFileLocked(const char* iDomain, const char* iResourceSpec)
{
    // Finds out by trying to take the lock without waiting, and drops it at once when that
    // succeeds. The answer holds only for that moment; to rely on the lock, take it with lockFile.
    return !lockFile(iDomain, iResourceSpec, 0);
}

pResourceLock cIOResourceInstance::lockFile(const char* iDomain, const char* iResourceSpec, int32_t timeoutMs)
{
    // Built from the texts as given, without resolving them: "user" and "a/b.txt" end in
    // "user__a%2fb.txt". Users of one file exclude each other only if they name it by the same
    // domain text and spec.
    const std::string name = std::string("Vantor/") + (iDomain != nullptr ? iDomain : "") + "__"
                             + escapeFileName(iResourceSpec != nullptr ? iResourceSpec : "");
    auto lock = std::make_shared<cResourceLock>(name.c_str(), timeoutMs, wStringToNativePath(roots.lockFolder));
    // A null pointer means the lock was not obtained within the timeout.
    return lock->isTaken() ? lock : pResourceLock();
}

int64_t cIOResourceInstance::getFileSize(const char* iDomain, const char* iResourceSpec)
{
    return static_cast<int64_t>(toPath(getResourcePath(iDomain, iResourceSpec)).getInfo().dataSize);
}

std::string cIOResourceInstance::getFileModifiedTime(const char* iDomain, const char* iResourceSpec)
{
    const OrboFiles::FileInfo info = toPath(getResourcePath(iDomain, iResourceSpec)).getInfo();
    return getTimeStampString(static_cast<time_t>(OrboFiles::utcDateTimeToTime(info.modificationTime)));
}

bool cIOResourceInstance::isFolder(const char* iDomain, const char* iResourceSpec)
{
    // Unlike fileExists, this throws when a link leads out of the domain.
    return toPath(getResourcePath(iDomain, iResourceSpec)).isDirectory();
}

void cIOResourceInstance::loadTextFile(const char* iDomain, const char* iResourceSpec, std::vector<char>& out)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual void cIOResourceInstance::loadTextFile(const char *, const char *, std::vector<char> &)");
    wrapErrors("loadTextFile() exception: ", "loadTextFile() unknown exception: resource: ", iDomain, iResourceSpec, [&] {
        const OrboFiles::ReadOnlyFile file(toPath(getResourcePath(iDomain, iResourceSpec)), true);
        const int64_t size = file.getSize();
        // The text and its terminating zero must fit a 32-bit count.
        if (size >= 0xFFFFFFFFLL)
            TRACED_THROW(std::runtime_error("file too large: " + std::to_string(size) + " bytes"));
        // One byte more than the file and filled with zeros, so the text is terminated whatever is
        // read: a file of 10 bytes gives 11 elements, an empty one gives a single zero.
        out.assign(static_cast<size_t>(size) + 1, 0);
        int64_t position = 0;
        while (position < size)
        {
            // A read takes a 32-bit count, so at most 1 GiB is asked for at a time. A read may
            // also return less, and the loop goes on from where it stopped.
            const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(size - position, 1 << 30));
            const int32_t got = file.readSome(position, chunk, out.data() + position);
            // The file gave less than its size promised; the rest of the buffer stays zero.
            if (got <= 0)
                break;
            position += got;
        }
    });
}

void cIOResourceInstance::saveFile(const char* iDomain, const char* iResourceSpec, const char* data, int64_t length,
                                   bool append)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s",
                "virtual void cIOResourceInstance::saveFile(const char *, const char *, const char *, int64_t, bool)");
    wrapErrors("saveFile() exception: ", "saveFile() unknown exception: resource: ", iDomain, iResourceSpec, [&] {
        // Null data is accepted with a length of zero, which writes an empty file.
        if (length < 0 || (data == nullptr && length > 0))
            TRACED_THROW(std::invalid_argument("no data to write"));
        const OrboFiles::Path path = toPath(getItemPath(iDomain, iResourceSpec, "saveFile"));
        // One write moves at most 2^31-1 bytes: larger data goes in pieces.
        auto writeAll = [&](OrboFiles::ReadWriteFile& file, int64_t start) {
            constexpr int64_t kChunk = 1 << 30;
            for (int64_t done = 0; done < length;)
            {
                // 2.5 GiB is written as pieces of 1, 1 and 0.5 GiB, so count always fits 32 bits.
                const auto count = static_cast<int32_t>(std::min(length - done, kChunk));
                file.write(start + done, count, data + done);
                done += count;
            }
        };
        // Appending to a file that does not exist falls through to the code below and creates it,
        // along with its folders.
        if (append && path.exists())
        {
            // The old size is where the new data starts; the existing contents are not rewritten.
            const uint64_t end = path.getInfo().dataSize;
            OrboFiles::ReadWriteFile file(path, true, true);
            writeAll(file, static_cast<int64_t>(end));
            return;
        }
        createDirPath(path.getParent());
        OrboFiles::ExchangingFile file(path, OrboFiles::FileAttributes());
        writeAll(file, 0);
        // Reached only when every piece was written; a failed write throws past it.
        file.commit();
    });
}

void cIOResourceInstance::setPermissionsRecursive(const char* iDomain, const char* iResourceSpec)
{
    getResourcePath(iDomain, iResourceSpec);
}

void cIOResourceInstance::copyFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                   const char* iDestinationDomain, const char* iDestinationResourceSpec,
                                   bool recursiveFallback)
{
    std::string error;
    OrboFiles::Path source, destination;
    // Tells a refused path from a failed copy. Without it the fallback would run with empty paths
    // after getItemPath had refused one.
    bool resolved = false;
    try
    {
        source = toPath(getItemPath(iSourceDomain, iSourceResourceSpec, "copyFile"));
        destination = toPath(getItemPath(iDestinationDomain, iDestinationResourceSpec, "copyFile"));
        resolved = true;
        createDirPath(destination.getParent());
        source.copyTo(destination);
        return;
    }
    catch (const std::exception& e)
    {
        error = std::string("copyFile() exception: ") + e.what() + " | ";
    }
    catch (...)
    {
        error = "copyFile() unknown exception: ";
    }
    // The second attempt handles trees and merges into existing folders. If it fails too, its
    // error replaces the first one in the text thrown below.
    if (recursiveFallback && resolved)
    {
        try
        {
            copyRecursive(source, destination);
            return;
        }
        catch (const std::exception& e)
        {
            error = std::string("copyFile() copyRecursive: exception: ") + e.what() + " | ";
        }
        catch (...)
        {
            error = "copyFile() copyRecursive: unknown exception: ";
        }
    }
    TRACED_THROW(std::runtime_error(error + "source: " + resourceAsString(iSourceDomain, iSourceResourceSpec)
                                    + " | destination: "
                                    + resourceAsString(iDestinationDomain, iDestinationResourceSpec)));
}

bool cIOResourceInstance::moveRenameFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                         const char* iDestinationDomain, const char* iDestinationResourceSpec,
                                         bool noThrow)
{
    std::string error;
    try
    {
        const OrboFiles::Path source = toPath(getItemPath(iSourceDomain, iSourceResourceSpec, "moveRenameFile"));
        // Both destination arguments null means delete. If only one of them is null, the call is
        // still a move and the destination is resolved as usual.
        if (iDestinationDomain == nullptr && iDestinationResourceSpec == nullptr)
            removeRecursive(source);
        else
        {
            const OrboFiles::Path destination =
                toPath(getItemPath(iDestinationDomain, iDestinationResourceSpec, "moveRenameFile"));
            createDirPath(destination.getParent());
            source.moveTo(destination);
        }
        return true;
    }
    catch (const std::exception& e)
    {
        error = std::string("moveRenameFile() exception: ") + e.what() + " | ";
    }
    catch (...)
    {
        error = "moveRenameFile() unknown exception: ";
    }
    // With noThrow a failure, a refused path included, is only traced and reported as false.
    if (!noThrow)
        TRACED_THROW(std::runtime_error(error + "source: " + resourceAsString(iSourceDomain, iSourceResourceSpec)
                                        + " | destination: "
                                        + resourceAsString(iDestinationDomain, iDestinationResourceSpec)));
    if (gTraceFlag)
        trace("moveRenameFile() noThrow error: %s", error.c_str());
    return false;
}

void cIOResourceInstance::extractFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                      const char* iDestinationDomain, const char* iDestinationResourceSpec)
{
    std::string message;
    try
    {
        // Resolved with getResourcePath rather than getItemPath, so an archive may be unpacked
        // into the whole folder of a domain.
        const OrboFiles::Path archive = toPath(getResourcePath(iSourceDomain, iSourceResourceSpec));
        const OrboFiles::Path folder = toPath(getResourcePath(iDestinationDomain, iDestinationResourceSpec));
        extractZipArchive(archive, folder);
        return;
    }
    catch (const std::exception& e)
    {
        message = e.what();
    }
    catch (...)
    {
        message = "unknown exception";
    }
    TRACED_THROW(std::runtime_error("extractFile() failed: " + message
                                    + " | source: " + resourceAsString(iSourceDomain, iSourceResourceSpec)
                                    + " | destination: "
                                    + resourceAsString(iDestinationDomain, iDestinationResourceSpec)));
}

void cIOResourceInstance::setAsExecutable(const char* iDomain, const char* iResourceSpec)
{
    const std::wstring path = getResourcePath(iDomain, iResourceSpec);
    if (gTraceFlag)
        trace("setAsExecutable: %s", wStringToNativePath(path).c_str());
    // Sets the mode outright instead of adding bits: the owner may read, write and run the file,
    // all others may read and run it.
    if (chmod(wStringToNativePath(path).c_str(), 0755) != 0)
    {
        // errno is turned into text first, because the calls that build the message could change
        // it.
        const std::string reason = strerror(errno);
        TRACED_THROW(std::runtime_error("setAsExecutable() failed: " + reason + " | resource: "
                                        + resourceAsString(iDomain, iResourceSpec)));
    }
}

int64_t cIOResourceInstance::getFreeDiskSpace(const char* path)
{
    struct statvfs info;
    // -1 stands for an unknown amount, which differs from 0 for a full disk.
    if (path == nullptr || statvfs(path, &info) != 0)
        return -1;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
    // before multiplying: 1,000,000 blocks of 4096 bytes are 4,096,000,000 bytes, beyond a signed
    // 32-bit value.
    return static_cast<int64_t>(info.f_frsize) * static_cast<int64_t>(info.f_bavail);
}

void cIOResourceInstance::createFolder(const char* iDomain, const char* iResourceSpec, bool specIsFile)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual void cIOResourceInstance::createFolder(const char *, const char *, bool)");
    wrapErrors("createFolder() exception: ", "createFolder() unknown exception: resource: ", iDomain, iResourceSpec,
               [&] {
                   const OrboFiles::Path path = toPath(getResourcePath(iDomain, iResourceSpec));
                   // For a file spec such as "a/b.txt" only "a" is created. An empty spec is
                   // allowed here and creates the domain's own folder.
                   createDirPath(specIsFile ? path.getParent() : path);
               });
}

bool cIOResourceInstance::isFolderEmpty(const char* iDomain, const char* iResourceSpec)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual bool cIOResourceInstance::isFolderEmpty(const char *, const char *)");
    // A failure leaves as an exception naming the resource, so false always means that at least
    // one item was listed.
    return wrapErrors("isFolderEmpty() exception: ", "isFolderEmpty() unknown exception: resource: ", iDomain,
                      iResourceSpec, [&] {
                          std::vector<OrboFiles::Path> items;
                          toPath(getResourcePath(iDomain, iResourceSpec)).listDirectory(items, OrboFiles::ListOptions());
                          return items.empty();
                      });
}
