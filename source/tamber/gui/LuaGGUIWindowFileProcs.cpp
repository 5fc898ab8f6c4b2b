// The window's procedures on files and folders: the file and folder choosers,
// the resource domains' folders (read, redirected, tested), opening and
// launching resources, and the drag of files out of the editor. Apart from the
// choosers and the drag, each is a thin front end to the process-wide services
// and their resource instance, which resolve every (domain, path) and refuse
// what leaves its domain.
//
// Paths travel as UTF-8 to the scripts and as file-system names inside: a
// folder whose name is not UTF-8 keeps its bytes on the way back.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Exceptions.h"
#include "utilities/FileChooser.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

/** Whether the call carries position n (a nil stands for a position not given). */
bool carries(const LuaValueList& args, size_t n)
{
    return args.size() > n && args[n].type() != LUA_TNIL;
}


/** The services' resource instance; throws naming procedure when there is none. */
iIOResourceInstance& resourcesFor(const char* procedure, const pTamberGlobals& globals)
{
    iIOResourceInstance* resources = globals->getIOResourceInstance();
    if (resources == nullptr)
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": no resource instance"));
    return *resources;
}

/** One yes-or-no question of the resource instance about (domain, path) at positions 1 and 2. */
bool askFolder(const char* procedure, bool (iIOResourceInstance::*question)(const char*, const char*),
               const LuaValueList& args)
{
    cLuaGGUIWindow::requireArgument(procedure, args, 2);
    const std::string& domain = args[1].asString();
    const std::string& path = args[2].asString();
    const pTamberGlobals globals = requireTamberGlobals(procedure);
    return (resourcesFor(procedure, globals).*question)(domain.c_str(), path.c_str());
}

/** A chosen folder as scripts get it: ending in one "/" (an empty answer stays empty). */
std::string folderAnswer(std::string path)
{
    if (!path.empty() && path.back() != '/' && path.back() != '\\')
        path += '/';
    return path;
}

/** A chosen file as scripts get it: "/" for every backslash. */
std::string fileAnswer(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}
} // namespace

void cLuaGGUIWindow::registerFileProcs()
{
    registerMemberProc("chooseFolder", &cLuaGGUIWindow::procChooseFolder, false);
    registerMemberProc("chooseFile", &cLuaGGUIWindow::procChooseFile, false);
    registerMemberProc("setPermissionsRecursive", &cLuaGGUIWindow::procSetPermissionsRecursive, false);
    registerMemberProc("execute", &cLuaGGUIWindow::procExecute, false);
    registerMemberProc("getDomainPath", &cLuaGGUIWindow::procGetDomainPath, false);
    registerMemberProc("setDomainPath", &cLuaGGUIWindow::procSetDomainPath, false);
    registerMemberProc("isFolder", &cLuaGGUIWindow::procIsFolder, false);
    registerMemberProc("isFolderEmpty", &cLuaGGUIWindow::procIsFolderEmpty, false);
    registerMemberProc("performExternalDragDropOfFiles", &cLuaGGUIWindow::procPerformExternalDragDropOfFiles, false);
    registerMemberProc("exportMidiDbToMidiFiles", &cLuaGGUIWindow::procExportMidiDbToMidiFiles, false);
}

void cLuaGGUIWindow::procChooseFolder(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("chooseFolder", args, 2);
    cFileChooserRequest request;
    request.folder = true;
    request.title = args[1].asString();
    request.initialPath = args[2].asString();
    // The entry points skip their work until the dialog answers (isFileChooserShowing).
    results.emplace_back(folderAnswer(runFileChooser(request)));
}

void cLuaGGUIWindow::procChooseFile(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("chooseFile", args, 3);
    cFileChooserRequest request;
    request.title = args[1].asString();
    request.initialPath = args[2].asString();
    request.patterns = args[3].asString();
    results.emplace_back(fileAnswer(runFileChooser(request)));
}

void cLuaGGUIWindow::procSetPermissionsRecursive(const LuaValueList& args, LuaValueList&)
{
    requireArgument("setPermissionsRecursive", args, 3);
    const std::string& domain = args[1].asString();
    const std::string& path = args[2].asString();
    const bool flat = args[3].asBoolean();
    requireTamberGlobals("setPermissionsRecursive")->setPermissionsRecursive(domain.c_str(), path.c_str(), flat);
}

void cLuaGGUIWindow::procExecute(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("execute", args, 3);
    const std::string& action = args[1].asString();
    const std::string& domain = args[2].asString();
    const std::string& path = args[3].asString();
    const std::string arguments = carries(args, 4) ? args[4].asString() : std::string();
    // Read for its type only: it changes nothing here.
    const bool flag = carries(args, 5) ? args[5].asBoolean() : false;
    const bool flat = carries(args, 6) ? args[6].asBoolean() : false;
    const pTamberGlobals globals = requireTamberGlobals("execute");
    results.emplace_back(globals->execute(action.c_str(), domain.c_str(), path.c_str(), flat, arguments.c_str(), flag));
}

void cLuaGGUIWindow::procGetDomainPath(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("getDomainPath", args, 1);
    const std::string& domain = args[1].asString();
    const pTamberGlobals globals = requireTamberGlobals("getDomainPath");
    results.emplace_back(wStringToNativePath(resourcesFor("getDomainPath", globals).getResourcePath(domain.c_str(), nullptr)));
}

void cLuaGGUIWindow::procSetDomainPath(const LuaValueList& args, LuaValueList&)
{
    requireArgument("setDomainPath", args, 2);
    const std::string& domain = args[1].asString();
    std::string folder = args[2].asString();
    // Resources are named by appending their path to the folder: a relative folder would resolve against the
    // host's working folder, and one without its "/" would glue names onto its last component.
    if (folder.empty() || folder.front() != '/')
        TRACED_THROW(std::runtime_error("setDomainPath: not an absolute folder: " + folder));
    if (folder.back() != '/')
        folder += '/';
    const pTamberGlobals globals = requireTamberGlobals("setDomainPath");
    resourcesFor("setDomainPath", globals).setDomainPath(domain, nativePathToWString(folder.c_str()));
}

void cLuaGGUIWindow::procIsFolder(const LuaValueList& args, LuaValueList& results)
{
    results.emplace_back(askFolder("isFolder", &iIOResourceInstance::isFolder, args));
}

void cLuaGGUIWindow::procIsFolderEmpty(const LuaValueList& args, LuaValueList& results)
{
    results.emplace_back(askFolder("isFolderEmpty", &iIOResourceInstance::isFolderEmpty, args));
}

void cLuaGGUIWindow::procPerformExternalDragDropOfFiles(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("performExternalDragDropOfFiles", args, 1);
    const LuaValue& files = args[1];
    const size_t count = files.asTable().size();
    const bool domainTable = carries(args, 2) && args[2].type() == LUA_TTABLE;
    const std::string oneDomain = !carries(args, 2) ? std::string("user")
                                  : domainTable     ? std::string()
                                                    : args[2].asString();

    // Every name and domain is read before anything is resolved or asked of the editor.
    std::vector<std::pair<std::string, std::string>> items;
    items.reserve(count);
    for (size_t i = 1; i <= count; ++i)
    {
        const LuaValue key(static_cast<double>(i));
        const std::string& name = files[key].asString();
        items.emplace_back(domainTable ? args[2][key].asString() : oneDomain, name);
    }
    const pTamberGlobals globals = requireTamberGlobals("performExternalDragDropOfFiles");
    iIOResourceInstance& resources = resourcesFor("performExternalDragDropOfFiles", globals);
    std::vector<std::wstring> paths;
    paths.reserve(items.size());
    for (const auto& [domain, name] : items)
        paths.push_back(resources.getResourcePath(domain.c_str(), name.c_str()));

    PlugWrap::iHostGUI* const hostGUI = fState->fHostGUI;
    if (hostGUI == nullptr)
    {
        results.emplace_back(false);
        return;
    }
    // The completion holds the store, not the window: it may come after the editor (or the window) is gone.
    const Model::pStore store = fState->fStore;
    const int32_t activeId = store->find("DragDropActive");
    const auto ended = std::make_shared<bool>(false);
    const bool started = hostGUI->dragFilesOut(paths, false, [store, activeId, ended] {
        *ended = true;
        if (gTraceFlag)
            trace("%s", "drag drop ended");
        if (activeId >= 0)
            store->setFloat(activeId, 0.0f);
    });
    // An editor may end the drag before it returns: then it is over already.
    if (started && !*ended)
        fState->fDragDropActive = 1.0f;
    results.emplace_back(started);
}

void cLuaGGUIWindow::procExportMidiDbToMidiFiles(const LuaValueList&, LuaValueList&)
{
    // Kept so that scripts calling it go on working; there is nothing to export.
}
