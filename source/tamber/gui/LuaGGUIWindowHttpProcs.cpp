// HTTP requests for GUI scripts: httpRequest waits for its answer (within a
// time limit, since it holds the host's message thread), httpRequestAsync
// hands the request to a thread of its own that writes "<status>,<body>"
// into a store string, and httpGet is a retired name that only says so.
//
// The message thread never waits for an asynchronous request, and a window
// runs one at a time: a request made while one runs waits, not started, and
// a newer one replaces it ("0,replaced by a newer request" goes to its result
// object when the newer one answers elsewhere). An idle starts the waiting
// request once the running one has ended, so results keep the call order and
// a script that asks in a loop costs one thread. The alert that a request had
// to wait shows once until the window's requests are all done.
//
// A response body may take a quarter of what the script's Lua state may hold
// (it arrives as one string, and scripts copy what they read); a longer one is
// refused while it arrives, as status 0 with a "ConnectionFailed: " text that
// names the limit. A bearer token goes only to https:// addresses.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "tamber/globals/HttpDownloadAsync.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/TamberHTTP.h"
#include "utilities/Trace.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

// On the threads' scale of -10 … 10 (0 normal): a little below the message thread, as a background transfer is.
constexpr int kDownloadThreadPriority = -4;
// A response body may take this part of the script's memory limit.
constexpr int64_t kBodyShareOfScriptMemory = 4;

bool isPresent(const LuaValueList& args, size_t n)
{
    return args.size() > n && args[n].type() != LUA_TNIL;
}

bool isHttpsUrl(const std::string& url)
{
    static const std::string scheme = "https://";
    if (url.size() < scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i)
    {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i])
            return false;
    }
    return true;
}

/**
 * The request of a script's arguments from position first on: URL, method name, fields, then the token and the
 * accept flag when present (the flag is read only after a token). Refuses a token for an address that is not https.
 */
cHttpRequest readRequest(const char* procedure, const LuaValueList& args, size_t first)
{
    cHttpRequest request;
    request.url = args[first].asString();
    request.kind = httpMethodFromText(args[first + 1].asString());
    for (const auto& [key, value] : args[first + 2].asTable())
        request.parameters.emplace_back(key.asString(), value.asString());
    if (isPresent(args, first + 3))
    {
        request.bearerToken = args[first + 3].asString();
        if (isPresent(args, first + 4))
            request.acceptJson = args[first + 4].asBoolean();
    }
    if (!request.bearerToken.empty() && !isHttpsUrl(request.url))
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": a bearer token is sent only to an https:// "
                                                                 "address, not to " +
                                        maskUrlSecrets(request.url)));
    return request;
}
} // namespace

void cLuaGGUIWindow::registerHttpProcs()
{
    registerMemberProc("httpGet", &cLuaGGUIWindow::procHttpGet, false);
    registerMemberProc("httpRequest", &cLuaGGUIWindow::procHttpRequest, false);
    registerMemberProc("httpRequestAsync", &cLuaGGUIWindow::procHttpRequestAsync, false);
}

void cLuaGGUIWindow::procHttpGet(const LuaValueList&, LuaValueList&)
{
    showAlert("deprecated");
}

void cLuaGGUIWindow::procHttpRequest(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("httpRequest", args, 3);
    const cHttpRequest request = readRequest("httpRequest", args, 1);
    if (gTraceFlag)
        trace("httpRequest %s", maskUrlSecrets(request.url).c_str());
    std::string body;
    cHttpRequestBounds bounds;
    bounds.totalTimeoutMs = fState->fHttpRequestTimeLimitMs;
    bounds.maxBodyBytes = scriptHttpBodyLimit();
    const int32_t status = doHttpRequest(body, request, cHttpDownloadAsync::kLowSpeedTimeoutSeconds, bounds);
    results.emplace_back(status);
    results.emplace_back(std::move(body));
}

void cLuaGGUIWindow::procHttpRequestAsync(const LuaValueList& args, LuaValueList&)
{
    // Everything is read and checked before anything starts.
    requireArgument("httpRequestAsync", args, 7);
    const std::string& resultName = args[1].asString();
    const cHttpRequest request = readRequest("httpRequestAsync", args, 2);
    const int32_t tries = saturatedInt32(args[7].asInteger());
    // The thread writes its outcome into the object at the end: without it the answer would be lost.
    if (fState->fStore->find(resultName.c_str()) < 0)
        TRACED_THROW(std::runtime_error("httpRequestAsync: no store object named " + resultName));
    if (gTraceFlag)
        trace("httpRequestAsync %s %s", resultName.c_str(), maskUrlSecrets(request.url).c_str());

    auto download = std::make_shared<cHttpDownloadAsync>(fState->fStore, resultName, request, tries);
    download->setMaxBodyBytes(scriptHttpBodyLimit());
    if (fState->fHttpDownload && fState->fHttpDownload->isRunning())
    {
        if (!fState->fHttpWaitAlertShown)
        {
            fState->fHttpWaitAlertShown = true;
            showAlert("httpRequestAsync - Old thread still alive!");
        }
        if (const std::shared_ptr<cHttpDownloadAsync> replaced = std::move(fState->fQueuedHttpDownload);
            replaced && replaced->getResultName() != resultName)
            replaced->abandon("replaced by a newer request");
        fState->fQueuedHttpDownload = std::move(download);
        return;
    }
    fState->fHttpWaitAlertShown = false;
    startHttpDownload(std::move(download));
}

void cLuaGGUIWindow::startQueuedHttpDownload()
{
    if (fState->fHttpDownload && fState->fHttpDownload->isRunning())
        return;
    if (fState->fQueuedHttpDownload)
        startHttpDownload(std::move(fState->fQueuedHttpDownload));
    else
        fState->fHttpWaitAlertShown = false; // all done: the next wait alerts again
}

void cLuaGGUIWindow::startHttpDownload(std::shared_ptr<cHttpDownloadAsync> download)
{
    try
    {
        download->setPriority(kDownloadThreadPriority);
    }
    catch (const std::exception& e)
    {
        trace("httpRequestAsync: %s", e.what()); // the request runs at the normal priority
    }
    // The one replaced has ended: releasing it joins a finished thread.
    fState->fHttpDownload = std::move(download);
    fState->fHttpDownload->start();
}

int64_t cLuaGGUIWindow::scriptHttpBodyLimit() const
{
    const size_t memory = fState->fLua ? fState->fLua->getLuaState()->getMemoryLimit() : 0;
    if (memory == 0)
        return kHttpDefaultMaxBodyBytes;
    return std::min<int64_t>(kHttpDefaultMaxBodyBytes, static_cast<int64_t>(memory) / kBodyShareOfScriptMemory);
}

void cLuaGGUIWindow::stopHttpRequest()
{
    fState->fQueuedHttpDownload.reset(); // never started: nothing to stop
    if (fState->fHttpDownload)
        fState->fHttpDownload->cancelTransfer();
    fState->fHttpDownload.reset();
}
