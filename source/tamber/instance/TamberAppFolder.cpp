/*
 * Picks the folder the "app" domain reads from by building an ordered list of paths from the
 * binary's own folder and taking the first that holds the bus layout file. The path helpers work
 * on text alone; only holdsProductData touches the disk. useCarriedAppFolder ties the steps
 * together and is the one place that changes shared state, through the domain override. The
 * installed folders are listed for the log and are not probed here.
 */
#include "tamber/instance/TamberAppFolder.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/PlugWrap/BusesLayout.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

std::wstring withSlash(std::wstring folder)
{
    if (folder.empty() || folder.back() != L'/')
        folder += L'/';
    return folder;
}

// The last name of a folder path (trailing '/' ignored).
std::wstring lastName(const std::wstring& folder)
{
    // For an empty path or one made only of slashes the search gives npos, and npos + 1 wraps to
    // 0, so the name comes out empty.
    const std::wstring trimmed = folder.substr(0, folder.find_last_not_of(L'/') + 1);
    const size_t slash = trimmed.rfind(L'/');
    return slash == std::wstring::npos ? trimmed : trimmed.substr(slash + 1);
}

// The folder above folder, ending in '/'; "/" for the root.
std::wstring parentOf(const std::wstring& folder)
{
    const std::wstring trimmed = folder.substr(0, folder.find_last_not_of(L'/') + 1);
    const size_t slash = trimmed.rfind(L'/');
    // The cut keeps the slash: "/a/Contents/x/" gives "/a/Contents/". A bare name without a slash
    // gives "/" too.
    return slash == std::wstring::npos || slash == 0 ? std::wstring(L"/") : trimmed.substr(0, slash + 1);
}

bool endsWith(const std::wstring& text, const std::wstring& end)
{
    // The size test must come first, as the unsigned subtraction would wrap for a text shorter
    // than end.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A folder that holds the product's bus layouts.
bool holdsProductData(const std::wstring& folder)
{
    struct stat st;
    const std::string path = wStringToNativePath(withSlash(folder)) + kBusLayoutResourceName;
    // stat follows symbolic links, so a link to a regular file counts while a directory of that
    // name does not.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string getBesideBinaryDataFolderName()
{
    return std::string(getPluginName()) + "Data";
}

std::vector<std::wstring> listCarriedAppFolders(const std::wstring& binaryFolder)
{
    std::vector<std::wstring> candidates;
    // Without this return, withSlash would turn an empty folder into "/" and the root would be
    // searched.
    if (binaryFolder.empty())
        return candidates;
    const std::wstring folder = withSlash(binaryFolder);
    const std::wstring contents = parentOf(folder);
    if (lastName(contents) == L"Contents")
        candidates.push_back(contents + L"Resources/");
    if (endsWith(lastName(folder), L".lv2"))
        candidates.push_back(folder);
    // Added whatever the bundle tests found, so it is the last resort for bundles too.
    candidates.push_back(folder + nativePathToWString(getBesideBinaryDataFolderName().c_str()) + L"/");
    return candidates;
}

std::wstring findCarriedAppFolder(const std::wstring& binaryFolder)
{
    for (const std::wstring& candidate : listCarriedAppFolders(binaryFolder))
        if (holdsProductData(candidate))
            return candidate;
    return {};
}

std::vector<std::wstring> listAppFolderCandidates(const cDomainRoots& roots)
{
    std::vector<std::wstring> candidates = listCarriedAppFolders(roots.binaryFolder);
    const std::wstring relative = utf8ToWString(getPluginManufacturer()) + L"/" + utf8ToWString(getPluginName()) + L"/App/";
    candidates.push_back(withTrailingSlash(roots.dataHome) + relative);
    for (const std::wstring& folder : roots.dataDirs)
        candidates.push_back(withTrailingSlash(folder) + relative);
    return candidates;
}

std::string describeAppFolderCandidates(const cDomainRoots& roots)
{
    std::string text;
    for (const std::wstring& folder : listAppFolderCandidates(roots))
        text += (text.empty() ? "\"" : ", \"") + wStringToNativePath(folder) + "\"";
    return text;
}

std::wstring useCarriedAppFolder(const cDomainRoots& roots)
{
    if (roots.hasTamberDomain)
    {
        trace("app folder: TAMBER_DOMAIN is set, the developer's redirection applies");
        return {};
    }
    const std::wstring folder = findCarriedAppFolder(roots.binaryFolder);
    if (folder.empty())
    {
        trace("app folder: the binary carries no data, the installed data applies; the folders looked in: %s",
              describeAppFolderCandidates(roots).c_str());
        return {};
    }
    setDomainOverride("app", folder);
    trace("app folder: %s", wStringToNativePath(folder).c_str());
    return folder;
}
