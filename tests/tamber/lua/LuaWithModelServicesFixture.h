#pragma once
// Fixture of the script methods that reach the process-wide services: the
// temporary domain tree of the services tests, a small store and a connection
// on it, and helpers that run chunks straight on its Lua state.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../globals/TamberGlobalsFixture.h"
#include "LuaBindingTestSupport.h"
#include "platform/model/Model.h"
#include "tamber/lua/LuaWithModelConnection.h"

class LuaWithModelServicesFixture : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        store = Model::createStore(200);
        connect({});
    }

    void TearDown() override
    {
        connection.reset();
        setTraceFlag(false);
        TamberGlobalsFixture::TearDown();
    }

    /** Replaces the connection by one with this custom handle. Like every owner, it holds the services object,
        which lives only while somebody does. */
    void connect(const Model::ObserverHandle& custom)
    {
        connection.reset();
        connection = createLuaWithModelConnection(store, getTamberGlobals(), nullptr, custom, true);
    }

    /** Runs code on the connection's Lua state; Lua errors arrive unwrapped (LuaRunTimeError with Lua's message). */
    LuaBind::LuaValueList run(const std::string& code) { return connection->getLuaState()->doString(code); }
    /** The single result of code. */
    LuaBind::LuaValue value(const std::string& code) { return run(code).at(0); }
    /** Checks each chunk fails with exactly its message. */
    void expectErrors(const std::vector<LuaBindTest::ErrorCase>& cases)
    {
        LuaBindTest::expectRunTimeErrors(*connection->getLuaState(), cases);
    }
    /** The connection's main Lua thread. */
    lua_State* mainThread() { return connection->getLuaState()->getState(); }
    /** The whole file at path inside domain's folder ("" when missing). */
    std::string readFile(const char* domain, const std::string& path) const
    {
        std::ifstream in(folderOf(domain) + path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    /** True when a file or folder exists at path inside domain's folder. */
    bool existsIn(const char* domain, const std::string& path) const
    {
        return std::filesystem::exists(std::filesystem::symlink_status(folderOf(domain) + path));
    }
    /** The index of the first trace line whose text equals text, or -1. */
    int lineIndex(const std::string& text)
    {
        const std::vector<std::string> texts = capture.texts();
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i] == text)
                return static_cast<int>(i);
        return -1;
    }

    Model::pStore store;
    std::shared_ptr<cLuaWithModelConnection> connection;
};
