/*
 * Turns domain names into absolute folders ending in '/'. A cDomainRoots value holds every
 * candidate folder and is built from environment variables, the password database and the location
 * of the loaded program file. getDefaultDomainRoots hands out a copy, preferring roots set
 * explicitly over the ones read from the environment, and getSystemPath picks one root, creates
 * per-user folders on demand and appends a fixed suffix. Explicit roots, environment roots and
 * overrides share one process-wide state behind one mutex; getSystemPath does not look at the
 * overrides.
 */
#include "tamber/resources/TamberResourcesDomains.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "tamber/resources/ResourceLock.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

const char* getPluginName()
{
    return "Brindle";
}

const char* getProductLineName()
{
    return "Brindle";
}

const char* getPluginManufacturer()
{
    return "Vantor Audio";
}

const char* getOnlineInstallerName()
{
    return "Vantor Online Installer";
}

namespace
{


// An absolute folder from an environment variable, or empty.
std::wstring absoluteVariable(const char* name)
{
    const char* value = getenv(name);
    // A relative value counts as unset, so XDG_CACHE_HOME="cache" leads to the caller's default
    // and not to a folder below the current directory.
    if (value == nullptr || value[0] != '/')
        return std::wstring();
    return withTrailingSlash(nativePathToWString(value));
}

std::wstring homeFolder()
{
    // $HOME wins, then the effective user's password entry, then "/". The result therefore always
    // starts and ends with '/', which fromEnvironment needs when it appends names such as
    // ".cache/".
    std::wstring home = absoluteVariable("HOME");
    if (!home.empty())
        return home;
    const passwd* entry = getpwuid(geteuid());
    if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
        return withTrailingSlash(nativePathToWString(entry->pw_dir));
    return L"/";
}

// The loaded program file that holds this code: the plug-in's shared object
// inside a host, the executable otherwise.
std::string loadedModulePath()
{
    Dl_info info{};
    // dladdr maps the address of a function in this module back to the file it was loaded from.
    // realpath then makes that name absolute and resolves links; if either step fails, the running
    // executable is used.
    if (dladdr(reinterpret_cast<void*>(&getPluginName), &info) != 0 && info.dli_fname != nullptr)
    {
        char resolved[PATH_MAX];
        if (realpath(info.dli_fname, resolved) != nullptr)
            return resolved;
    }
    char resolved[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    // readlink writes no terminating zero, so the returned length delimits the string.
    if (length > 0)
        return std::string(resolved, static_cast<size_t>(length));
    return "/";
}

bool isFolder(const std::wstring& folder)
{
    // stat follows symbolic links, so a link to a folder counts. Any error, such as a missing
    // level or no permission, reads as "not a folder".
    struct stat st;
    return stat(wStringToNativePath(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the missing levels of a per-user folder with mode 0700.
void ensureUserFolder(const std::wstring& folder)
{
    const std::string native = wStringToNativePath(folder);
    // The search starts at 1 to skip the root. "/home/u/.cache/" tries "/home", "/home/u" and
    // "/home/u/.cache" in turn. Results are ignored because existing levels fail harmlessly and
    // keep their mode; getSystemPath tests the final folder itself.
    for (size_t slash = native.find('/', 1); slash != std::string::npos; slash = native.find('/', slash + 1))
        mkdir(native.substr(0, slash).c_str(), 0700);
    // Without a trailing '/' the loop stops one level short, so the last level is made here.
    if (!native.empty() && native.back() != '/')
        mkdir(native.c_str(), 0700);
}

std::wstring machineData(const cDomainRoots& roots)
{
    // The order of dataDirs decides, and nothing is created in the machine-wide folders. Only when
    // none exists does the per-user data folder stand in, created if needed.
    for (const auto& folder : roots.dataDirs)
        if (isFolder(folder))
            return withTrailingSlash(folder);
    ensureUserFolder(roots.dataHome);
    return withTrailingSlash(roots.dataHome);
}

std::wstring userFolder(const std::wstring& folder)
{
    ensureUserFolder(folder);
    return withTrailingSlash(folder);
}

// An empty roots means "use the environment"; environmentRoots caches that reading separately, so
// explicit roots can come and go without a new one. Every access to the fields holds mutex.
struct ProcessDomainState
{
    std::mutex mutex;
    std::optional<cDomainRoots> roots;
    std::optional<cDomainRoots> environmentRoots;
    std::map<std::string, std::wstring> overrides;
};

ProcessDomainState& processState()
{
    static ProcessDomainState* const state = new ProcessDomainState; // usable from static destructors
    return *state;
}

} // namespace

cDomainRoots cDomainRoots::fromEnvironment()
{
    // The home folder comes first because several defaults below are built from it. Nothing is
    // created or tested for existence here; that waits until getSystemPath needs a folder.
    cDomainRoots roots;
    roots.home = homeFolder();
    roots.dataHome = absoluteVariable("XDG_DATA_HOME");
    if (roots.dataHome.empty())
        roots.dataHome = roots.home + L".local/share/";
    const char* dataDirs = getenv("XDG_DATA_DIRS");
    // Unset and empty both select the default list. If a given list has no absolute entry,
    // dataDirs stays empty and machineData uses dataHome.
    const std::string dirs = (dataDirs != nullptr && dataDirs[0] != 0) ? dataDirs : "/usr/local/share:/usr/share";
    for (const auto& entry : splitString(dirs, ":"))
        if (!entry.empty() && entry[0] == '/') // relative entries are invalid in the XDG layout
            roots.dataDirs.push_back(withTrailingSlash(nativePathToWString(entry.c_str())));
    roots.stateHome = absoluteVariable("XDG_STATE_HOME");
    if (roots.stateHome.empty())
        roots.stateHome = roots.home + L".local/state/";
    roots.cacheHome = absoluteVariable("XDG_CACHE_HOME");
    if (roots.cacheHome.empty())
        roots.cacheHome = roots.home + L".cache/";
    roots.applications = L"/opt/";
    roots.temp = absoluteVariable("TMPDIR");
    if (roots.temp.empty())
        roots.temp = L"/tmp/";
    roots.desktop = roots.home + L"Desktop/";

    const std::string module = loadedModulePath();
    // The path contains at least one '/', even in the "/" fallback. "/usr/lib/x.so" splits into
    // "/usr/lib/" and "x.so"; "/" gives "/" and an empty file name.
    const size_t slash = module.rfind('/');
    roots.binaryFolder = nativePathToWString(module.substr(0, slash + 1).c_str());
    roots.applicationFileName = module.substr(slash + 1);

    // Seven characters are compared, the space included, so the present name "Brindle" leaves
    // redirection off.
    roots.developmentRedirection = strncmp(getPluginName(), "Tamber ", 7) == 0;
    // A variable that is set but empty still sets hasTamberDomain, which keeps it distinct from an
    // unset one.
    if (const char* value = getenv("TAMBER_DOMAIN"))
    {
        roots.hasTamberDomain = true;
        roots.tamberDomain = value;
    }
    return roots;
}

cDomainRoots getDefaultDomainRoots()
{
    ProcessDomainState& state = processState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.roots)
        return *state.roots;
    // The environment is read on first need, with the mutex held, so fromEnvironment must not call
    // any function here that locks the same state. Later changes to the variables go unnoticed.
    if (!state.environmentRoots)
        state.environmentRoots = cDomainRoots::fromEnvironment();
    return *state.environmentRoots;
}

void setDefaultDomainRoots(const cDomainRoots& roots)
{
    ProcessDomainState& state = processState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.roots = roots;
}

void resetDefaultDomainRoots()
{
    ProcessDomainState& state = processState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Only the explicit roots are dropped; a cached environment reading stays and is used again.
    state.roots.reset();
}

void setDomainOverride(const std::string& domain, const std::wstring& folder)
{
    ProcessDomainState& state = processState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Storing nothing for an empty folder matches getDomainOverride, where empty means "no
    // override". Other folders are kept as given, without adding a '/'.
    if (folder.empty())
        state.overrides.erase(domain);
    else
        state.overrides[domain] = folder;
}

std::wstring getDomainOverride(const std::string& domain)
{
    ProcessDomainState& state = processState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.overrides.find(domain);
    return found == state.overrides.end() ? std::wstring() : found->second;
}

void clearDomainOverrides()
{
    ProcessDomainState& state = processState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.overrides.clear();
}

std::wstring getSystemPath(const std::string& domain)
{
    // The roots arrive as a copy, so the mutex is already released when the lookup touches the
    // disk.
    return getSystemPath(domain, getDefaultDomainRoots());
}

std::wstring getSystemPath(const std::string& domain, const cDomainRoots& roots)
{
    // "root" and "binary" return before the existence test and the trace below.
    if (domain == "root")
        return L"/";
    if (domain == "binary")
        return withTrailingSlash(roots.binaryFolder);

    std::wstring folder;
    std::wstring suffix;
    if (domain == "app")
        folder = machineData(roots);
    else if (domain == "app_kt")
    {
        folder = machineData(roots);
        suffix = L"Kestrel Tide/";
    }
    else if (domain == "user" || domain == "extmidi")
        folder = userFolder(roots.dataHome);
    else if (domain == "logs")
        folder = userFolder(roots.stateHome);
    else if (domain == "cache")
        folder = userFolder(roots.cacheHome);
    else if (domain == "prg")
        folder = withTrailingSlash(roots.applications);
    else if (domain == "vst")
    {
        folder = withTrailingSlash(roots.home);
        suffix = L".vst/";
    }
    else if (domain == "au")
    {
        folder = withTrailingSlash(roots.home);
        suffix = L".lv2/";
    }
    else if (domain == "aax")
    {
        folder = machineData(roots);
        suffix = L"Avid/Audio/Plug-Ins/";
    }
    else if (domain == "rtas")
    {
        folder = machineData(roots);
        suffix = L"Digidesign/Plug-Ins/";
    }
    else if (domain == "gbi")
    {
        folder = machineData(roots);
        suffix = L"GarageBand/Instrument Library/Track Settings/Software/";
    }
    else if (domain == "temp")
        folder = withTrailingSlash(roots.temp);
    else if (domain == "desktop")
        folder = withTrailingSlash(roots.desktop);
    else if (domain == "locks")
    {
        const std::string locks =
            roots.lockFolder.empty() ? cResourceLock::getDefaultLockFolder() : wStringToNativePath(roots.lockFolder);
        // The trailing '/' is cut before the call, so "/run/x/" is passed as "/run/x". A false
        // result ends the lookup with the same message as a missing folder.
        if (!cResourceLock::ensurePrivateFolder(locks.back() == '/' ? locks.substr(0, locks.size() - 1) : locks))
            TRACED_THROW(std::runtime_error("getSystemPath: isDirectory"));
        folder = withTrailingSlash(nativePathToWString(locks.c_str()));
    }
    else
        TRACED_THROW(std::runtime_error("getSystemPath: Unknown domain: " + domain));

    // Only the base folder is tested, not the suffix. "vst" needs the home folder to exist, yet
    // returns its ".vst/" path even when that sub-folder is missing, so callers must allow for
    // that.
    if (!isFolder(folder))
        TRACED_THROW(std::runtime_error("getSystemPath: isDirectory"));
    const std::wstring path = folder + suffix;
    if (gTraceFlag)
        trace("getSystemPath: %s = %s", domain.c_str(), wStringToNativePath(path).c_str());
    return path;
}

std::wstring withTrailingSlash(std::wstring folder)
{
    if (folder.empty() || folder.back() != L'/')
        folder += L'/';
    return folder;
}

std::string getTimeStampString(time_t time)
{
    // Zero stands for the current time, so the epoch itself cannot be formatted.
    if (time == 0)
        time = ::time(nullptr);
    std::tm local{};
    localtime_r(&time, &local);
    char buffer[512];
    // The pattern has no ':' or '/', which keeps the text usable in a file name, and its
    // zero-padded fields, largest unit first, sort by local time.
    const size_t length = strftime(buffer, sizeof buffer, "%Y-%m-%d - %H-%M-%S", &local);
    return std::string(buffer, length);
}
