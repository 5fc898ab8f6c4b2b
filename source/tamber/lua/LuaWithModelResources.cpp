// The resource methods of `cpp`: scans, listings, reads, writes, removals and
// file information by (domain, name, flat). The services object of the
// moment (getTamberGlobals) does the work; the domains keep relative names
// inside their folders.
//
// Scripts write and remove only inside named domains: the domain "raw" and
// the empty domain take any path of the file system, which scripts may read
// (file choosers hand them such paths) but not change.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;
using LuaBind::LuaValueMap;

namespace
{

bool isFlag(const LuaValue& value)
{
    return value.type() == LUA_TBOOLEAN;
}

// args holds between minimum and maximum arguments; those from `from` on are flags.
bool flagsFrom(const LuaValueList& args, size_t from, size_t minimum, size_t maximum)
{
    if (args.size() < minimum || args.size() > maximum)
        return false;
    for (size_t i = from; i < args.size(); ++i)
        if (!isFlag(args[i]))
            return false;
    return true;
}

// (domain, name, flat) and then flags, minimum to maximum arguments in all.
bool isAddress(const LuaValueList& args, size_t minimum, size_t maximum)
{
    return args.size() >= 3 && args[0].type() == LUA_TSTRING && args[1].type() == LUA_TSTRING &&
           flagsFrom(args, 2, minimum, maximum);
}

// The optional flag at index, or fallback when it was not given.
bool flagAt(const LuaValueList& args, size_t index, bool fallback)
{
    return index < args.size() ? args[index].asBoolean() : fallback;
}

// Writes through "raw" or the empty domain would reach any file of the user.
bool isWritableForScripts(const std::string& domain)
{
    return !domain.empty() && domain != "raw";
}

std::string readOnlyText(const char* method, const std::string& domain)
{
    return std::string(method) + ": the " + (domain.empty() ? std::string("empty domain") : "domain " + domain) +
           " is read-only for scripts";
}

// The path of the file that path opens, as the file system spells it (links
// resolved); path itself when it cannot be opened or asked.
std::string openedFilePath(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return path;
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    std::string result;
    // readlink does not say how long the target is: grow until it fits.
    for (size_t size = 256; size <= (1u << 20); size *= 2)
    {
        std::vector<char> buffer(size);
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            break;
        if (static_cast<size_t>(length) < buffer.size())
        {
            result.assign(buffer.data(), static_cast<size_t>(length));
            break;
        }
    }
    ::close(descriptor);
    // A file removed meanwhile reads back with " (deleted)" after its name; the path given is the better answer.
    if (result.empty() || result[0] != '/' || result.ends_with(" (deleted)"))
        return path;
    return result;
}

void traceAddress(const char* method, const LuaValueList& args)
{
    if (gTraceFlag)
        ::trace("lua %s(%s,%s)", method, args[0].asString().c_str(), args[1].asString().c_str());
}

// Runs a write or removal; its failure becomes the returned text.
template <typename Action>
LuaValueList errorTextOf(const char* method, Action action)
{
    try
    {
        action();
    }
    catch (const std::exception& e)
    {
        return {LuaValue(e.what())};
    }
    catch (...)
    {
        return {LuaValue(std::string(method) + ": unknown exception")};
    }
    return {};
}

std::string noSuchResource(const char* method, const std::string& domain, const std::string& name)
{
    return std::string(method) + "() no such resource: " + domain + " " + name;
}

} // namespace

LuaValueList cLuaWithModelConnection::scanDomain(const LuaValueList& args)
{
    if (args.empty() || args[0].type() != LUA_TSTRING || !flagsFrom(args, 1, 1, 3))
        scriptError("scanDomain() Bad parameters!");
    getTamberGlobals()->startResourceScan(args[0].asString().c_str(), flagAt(args, 1, false), flagAt(args, 2, false));
    return {};
}

LuaValueList cLuaWithModelConnection::getFlatFileList(const LuaValueList& args)
{
    if (args.size() < 2 || args[0].type() != LUA_TSTRING || args[1].type() != LUA_TSTRING ||
        !flagsFrom(args, 2, 2, 5))
        scriptError("getFlatFileList() Bad parameters!");
    // The services give the files of each filter entry in turn; scripts get them in byte order of the folder
    // and then of the name, so the folders are asked for even when bare names are listed.
    const bool flat = flagAt(args, 2, true);
    std::vector<std::string> files;
    getTamberGlobals()->getFlatFileList(args[0].asString().c_str(), args[1].asString().c_str(), false,
                                        flagAt(args, 3, false), flagAt(args, 4, false), files);
    const auto split = [](const std::string& path) {
        const size_t slash = path.rfind('/');
        const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
        return std::make_pair(std::string_view(path).substr(0, nameStart), std::string_view(path).substr(nameStart));
    };
    std::stable_sort(files.begin(), files.end(),
                     [&split](const std::string& a, const std::string& b) { return split(a) < split(b); });
    if (flat)
        for (std::string& file : files)
            file = std::string(split(file).second);
    LuaValueMap list;
    double index = 0;
    for (std::string& file : files)
        list[LuaValue(++index)] = LuaValue(std::move(file));
    fLuaState->setGlobal("_getFlatFileListReturn", LuaValue(std::move(list)));
    return {};
}

LuaValueList cLuaWithModelConnection::getRawResource(const LuaValueList& args)
{
    if (!isAddress(args, 3, 4))
        scriptError("getRawResource() Bad parameters!");
    traceAddress("getRawResource", args);
    const std::string& domain = args[0].asString();
    const std::string& name = args[1].asString();
    const bool flat = args[2].asBoolean();
    pTamberGlobals globals = getTamberGlobals();
    if (!globals->resourceExists(domain.c_str(), name.c_str(), flat))
        scriptError(noSuchResource("getRawResource", domain, name));
    std::vector<uint8_t> bytes;
    globals->getRawResource(domain.c_str(), name.c_str(), flat, bytes, flagAt(args, 3, true));
    return {LuaValue(std::string(bytes.begin(), bytes.end()))};
}

LuaValueList cLuaWithModelConnection::getTextResource(const LuaValueList& args)
{
    if (!isAddress(args, 3, 4))
        scriptError("getTextResource() Bad parameters!");
    traceAddress("getTextResource", args);
    const std::string& domain = args[0].asString();
    const std::string& name = args[1].asString();
    const bool flat = args[2].asBoolean();
    pTamberGlobals globals = getTamberGlobals();
    if (!globals->resourceExists(domain.c_str(), name.c_str(), flat))
        scriptError(noSuchResource("getTextResource", domain, name));
    std::string text;
    globals->getTextResource(domain.c_str(), name.c_str(), flat, text, flagAt(args, 3, true));
    return {LuaValue(std::move(text))};
}

LuaValueList cLuaWithModelConnection::getFullPath(const LuaValueList& args)
{
    if (!isAddress(args, 3, 5))
        scriptError("getFullPath() Bad parameters!");
    traceAddress("getFullPath", args);
    const bool canonical = flagAt(args, 4, false);
    const std::string path =
        getTamberGlobals()->getFullPath(args[0].asString().c_str(), args[1].asString().c_str(), args[2].asBoolean());
    return {LuaValue(canonical ? openedFilePath(path) : path)};
}

LuaValueList cLuaWithModelConnection::saveTextResource(const LuaValueList& args)
{
    // With five arguments the fifth is append; from six on nothing after the text is looked at.
    if (args.size() < 4 || args[0].type() != LUA_TSTRING || args[1].type() != LUA_TSTRING || !isFlag(args[2]) ||
        args[3].type() != LUA_TSTRING || (args.size() == 5 && !isFlag(args[4])))
        scriptError("Bad parameters!");
    traceAddress("saveTextResource", args);
    const std::string& domain = args[0].asString();
    if (!isWritableForScripts(domain))
        return {LuaValue(readOnlyText("saveTextResource", domain))};
    const bool append = args.size() == 5 && args[4].asBoolean();
    return errorTextOf("saveTextResource", [&] {
        getTamberGlobals()->saveTextResource(domain.c_str(), args[1].asString().c_str(), args[2].asBoolean(),
                                             args[3].asString(), append);
    });
}

LuaValueList cLuaWithModelConnection::saveTableResource(const LuaValueList& args)
{
    if (args.size() != 4 || args[0].type() != LUA_TSTRING || args[1].type() != LUA_TSTRING || !isFlag(args[2]) ||
        args[3].type() != LUA_TSTRING)
        scriptError("Bad parameters!");
    traceAddress("saveTableResource", args);
    const std::string& domain = args[0].asString();
    if (!isWritableForScripts(domain))
        return {LuaValue(readOnlyText("saveTableResource", domain))};
    return errorTextOf("saveTableResource", [&] {
        // The text is stored as source once it compiles: Lua does not verify precompiled chunks, so a stored
        // chunk changed on disk could break out of the state that loads it, and loadstring reads source alike.
        const std::string source = "return " + args[3].asString();
        fLuaState->compile(source);
        if (source.size() > UINT32_MAX)
            throw std::length_error("saveTableResource: text too long");
        getTamberGlobals()->saveRawResource(domain.c_str(), args[1].asString().c_str(), args[2].asBoolean(),
                                            source.data(), static_cast<uint32_t>(source.size()));
    });
}

LuaValueList cLuaWithModelConnection::removeResource(const LuaValueList& args)
{
    if (!isAddress(args, 3, 3))
        scriptError("removeResource() Bad parameters!");
    traceAddress("removeResource", args);
    const std::string& domain = args[0].asString();
    if (!isWritableForScripts(domain))
        return {LuaValue(readOnlyText("removeResource", domain))};
    return errorTextOf("removeResource", [&] {
        getTamberGlobals()->removeResource(domain.c_str(), args[1].asString().c_str(), args[2].asBoolean());
    });
}

LuaValueList cLuaWithModelConnection::resourceExists(const LuaValueList& args)
{
    if (!isAddress(args, 3, 3))
        scriptError("resourceExists() Bad parameters!");
    traceAddress("resourceExists", args);
    const std::string& domain = args[0].asString();
    const std::string& name = args[1].asString();
    const bool exists = getTamberGlobals()->resourceExists(domain.c_str(), name.c_str(), args[2].asBoolean());
    if (gTraceFlag)
        ::trace("lua resourceExists(%s,%s): %s", domain.c_str(), name.c_str(), exists ? "true" : "false");
    return {LuaValue(exists)};
}

LuaValueList cLuaWithModelConnection::isResourceLocked(const LuaValueList& args)
{
    if (!isAddress(args, 3, 3))
        scriptError("isResourceLocked() Bad parameters!");
    traceAddress("isResourceLocked", args);
    return {LuaValue(getTamberGlobals()->isResourceLocked(args[0].asString().c_str(), args[1].asString().c_str(),
                                                          args[2].asBoolean()))};
}

LuaValueList cLuaWithModelConnection::getResourceSize(const LuaValueList& args)
{
    if (!isAddress(args, 3, 3))
        scriptError("getResourceSize() Bad parameters!");
    traceAddress("getResourceSize", args);
    const std::string& domain = args[0].asString();
    const std::string& name = args[1].asString();
    const bool flat = args[2].asBoolean();
    pTamberGlobals globals = getTamberGlobals();
    if (!globals->resourceExists(domain.c_str(), name.c_str(), flat))
        return {LuaValue(0), LuaValue(noSuchResource("getResourceSize", domain, name))};
    return {LuaValue(static_cast<double>(globals->getResourceSize(domain.c_str(), name.c_str(), flat)))};
}

LuaValueList cLuaWithModelConnection::getResourceModifiedTime(const LuaValueList& args)
{
    if (!isAddress(args, 3, 3))
        scriptError("getResourceModifiedTime() Bad parameters!");
    traceAddress("getResourceModifiedTime", args);
    const std::string& domain = args[0].asString();
    const std::string& name = args[1].asString();
    const bool flat = args[2].asBoolean();
    pTamberGlobals globals = getTamberGlobals();
    if (!globals->resourceExists(domain.c_str(), name.c_str(), flat))
        return {LuaValue(""), LuaValue(noSuchResource("getResourceModifiedTime", domain, name))};
    return {LuaValue(globals->getResourceModifiedTime(domain.c_str(), name.c_str(), flat))};
}

LuaValueList cLuaWithModelConnection::getResourceHash(const LuaValueList& args)
{
    if (!isAddress(args, 3, 3))
        scriptError("getResourceHash() Bad parameters!");
    traceAddress("getResourceHash", args);
    const std::string& domain = args[0].asString();
    const std::string& name = args[1].asString();
    const bool flat = args[2].asBoolean();
    pTamberGlobals globals = getTamberGlobals();
    if (!globals->resourceExists(domain.c_str(), name.c_str(), flat))
        return {LuaValue(), LuaValue(noSuchResource("getResourceHash", domain, name))};
    return {LuaValue(globals->getResourceHash(domain.c_str(), name.c_str(), flat))};
}

LuaValueList cLuaWithModelConnection::clearCache(const LuaValueList&)
{
    resetTamberGlobals();
    return {};
}

LuaValueList cLuaWithModelConnection::modelDebugDump(const LuaValueList&)
{
    getTamberGlobals()->modelDebug(fStore, false, nullptr);
    return {};
}
