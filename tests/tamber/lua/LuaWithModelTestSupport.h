#pragma once
// Fixture shared by the Lua-with-model tests: a small store, a connection on
// it (no services object, optional procedure handler and custom handle) and
// helpers that run chunks straight on its Lua state.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../utilities/TraceCapture.h"
#include "LuaBindingTestSupport.h"
#include "platform/model/Model.h"
#include "tamber/lua/LuaWithModelConnection.h"

class LuaWithModelFixture : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        store = Model::createStore(200);
        connect(nullptr, {});
    }

    void TearDown() override
    {
        connection.reset();
        setTraceFlag(false);
        TraceFixture::TearDown();
    }

    /** Replaces the connection by one with this procedure handler and custom handle. */
    void connect(iHardCodedLuaListener* listener, const Model::ObserverHandle& custom)
    {
        connection.reset();
        connection = createLuaWithModelConnection(store, nullptr, listener, custom, true);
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

    /** Id of a new float object holding value. */
    int makeFloat(const char* name, float value)
    {
        const int id = store->create(name, Model::kTypeFloat);
        store->setFloat(id, value);
        return id;
    }

    /** Id of a new string object holding text. */
    int makeString(const char* name, const char* text)
    {
        const int id = store->create(name, Model::kTypeString);
        store->setString(id, text, -1);
        return id;
    }

    /** The text of string object name. */
    std::string textOf(const char* name)
    {
        std::string text;
        store->getString(store->find(name), text);
        return text;
    }

    /** True when some trace line's text equals line. */
    bool traced(const std::string& line)
    {
        for (const std::string& text : capture.texts())
            if (text.substr(std::min(text.find_first_not_of(' '), text.size())) == line)
                return true;
        return false;
    }

    Model::pStore store;
    std::shared_ptr<cLuaWithModelConnection> connection;
};
