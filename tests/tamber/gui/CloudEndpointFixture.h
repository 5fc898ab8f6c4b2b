#pragma once
// A window over a store laid out as an instance lays it out for its state
// (a product name, members of "Set_State", the preset type and the idle rate),
// with the preset and cloud-text endpoint served on loopback over TLS. The
// server answers each path from a table the case fills, records every request,
// and the fixture decodes the multipart form fields each request carried.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../utilities/HttpTestServer.h"
#include "GUIWindowFixture.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"

class CloudEndpointFixture : public GUIWindowFixture
{
protected:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    void SetUp() override
    {
        GUIWindowFixture::SetUp();
        write("app", "certs/cacert.pem", authority().certificate);
        cTestHttpServerOptions options;
        options.tls = serverCertificate();
        server = std::make_unique<cHttpTestServer>(options, [this](const cTestHttpRequest& request, int) {
            std::lock_guard<std::mutex> lock(answersMutex);
            const auto found = answers.find(request.target);
            if (found != answers.end())
                return found->second;
            cTestHttpResponse missing;
            missing.status = 404;
            missing.body = "not found";
            return missing;
        });
        write("app", "CloudEndpoint.txt", server->url() + "\n");
    }
    void TearDown() override
    {
        windows.clear();
        server.reset();
        GUIWindowFixture::TearDown();
    }

    /** The server answers path (as sent, escapes included) with status and body. */
    void answer(const std::string& path, int status, const std::string& body)
    {
        cTestHttpResponse response;
        response.status = status;
        response.body = body;
        std::lock_guard<std::mutex> lock(answersMutex);
        answers[path] = response;
    }

    /** A window whose store holds the product "Brindle" with the state members Drive (float, 0.25) and Mode
        (string, "soft"), "PresetTypeName" "kit" and "TamberIdleRate" idleRate. */
    std::shared_ptr<cLuaGGUIWindow> stateWindow(float idleRate = 60.0f)
    {
        auto window = makeWindow();
        store = stores.back();
        store->setString(store->create("StateProductName", Model::kTypeString), "Brindle", -1);
        Model::registerStringParam(store, false, "", "StateProductName", "Brindle", false);
        Model::addToSet(store, "State", "StateProductName");
        store->setFloat(findOrCreateFloat(store, "Drive", 0.25f), 0.25f);
        Model::createStringAttribute(store, "Drive", "meta",
                                     Model::makeFloatMeta(0, "%0.2f", 0.5f, 0.0f, 1.0f, 0.5f).c_str());
        Model::addToSet(store, "State", "Drive");
        store->setString(store->create("Mode", Model::kTypeString), "soft", -1);
        Model::registerStringParam(store, false, "", "Mode", "plain", false);
        Model::addToSet(store, "State", "Mode");
        findOrCreateFloat(store, "SetStateCounter", 0.0f);
        store->setString(store->create("PresetTypeName", Model::kTypeString), "kit", -1);
        findOrCreateFloat(store, "TamberIdleRate", idleRate);
        return window;
    }

    /** The whole contents of path in the user domain ("" when missing). */
    std::string userFile(const std::string& path) const
    {
        std::ifstream in(folderOf("user") + path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    /** Runs code in the window's Lua state and answers the error it raised, or "(none)". */
    static std::string luaError(cLuaGGUIWindow& window, const std::string& code)
    {
        const LuaBind::LuaValue message = lua(window, "local ok, e = pcall(function() " + code +
                                                          " end) if ok then return '(none)' end return tostring(e)");
        return message.asString();
    }

    /** The form fields of a multipart request, in order (empty for any other body). */
    static Fields formFields(const cTestHttpRequest& request)
    {
        Fields fields;
        const std::string type = request.header("Content-Type");
        const std::string key = "boundary=";
        const size_t at = type.find(key);
        if (at == std::string::npos)
            return fields;
        const std::string boundary = "--" + type.substr(at + key.size());
        size_t part = request.body.find(boundary);
        while (part != std::string::npos)
        {
            const size_t start = part + boundary.size();
            if (request.body.compare(start, 2, "--") == 0)
                break;
            const size_t next = request.body.find("\r\n" + boundary, start);
            if (next == std::string::npos)
                break;
            const std::string block = request.body.substr(start + 2, next - start - 2); // after its CR LF
            const size_t headEnd = block.find("\r\n\r\n");
            const size_t name = block.find("name=\"");
            if (headEnd != std::string::npos && name != std::string::npos && name < headEnd)
            {
                const size_t nameEnd = block.find('"', name + 6);
                fields.emplace_back(block.substr(name + 6, nameEnd - name - 6), block.substr(headEnd + 4));
            }
            part = next + 2;
        }
        return fields;
    }

    /** The requests the server read for path. */
    std::vector<cTestHttpRequest> requestsFor(const std::string& path)
    {
        std::vector<cTestHttpRequest> out;
        for (const cTestHttpRequest& request : server->requests())
            if (request.target == path)
                out.push_back(request);
        return out;
    }

    static const cTestPem& authority()
    {
        static const cTestPem pem = cTestCertificates::makeAuthority("Cloud Test CA");
        return pem;
    }
    static const cTestPem& serverCertificate()
    {
        static const cTestPem pem = cTestCertificates::makeServer(authority(), "DNS:localhost,IP:127.0.0.1");
        return pem;
    }

    std::unique_ptr<cHttpTestServer> server;
    Model::pStore store;
    std::mutex answersMutex;
    std::map<std::string, cTestHttpResponse> answers;
};
