// Script access to store objects: the fast functions by id against the
// methods of cpp by name, 1000 calls per iteration from one Lua loop.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/model/Model.h"
#include "tamber/lua/LuaWithModelConnection.h"

namespace
{

void runLoop(benchmark::State& state, const char* body)
{
    Model::pStore store = Model::createStore(100);
    const int id = store->create("gain", Model::kTypeFloat);
    auto connection = createLuaWithModelConnection(store, nullptr, nullptr, {}, true);
    connection->doString("id = " + std::to_string(id) + " function loop() for i = 1, 1000 do " + body + " end end",
                         "", "");
    for (auto _ : state)
        connection->callGlobal("loop");
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_FastModelSetGet(benchmark::State& state)
{
    runLoop(state, "fastModelSet(id, i) local v = fastModelGet(id)");
}
BENCHMARK(BM_FastModelSetGet);

void BM_CppSetGet(benchmark::State& state)
{
    runLoop(state, "cpp:set('gain', i) local v = cpp:get('gain')");
}
BENCHMARK(BM_CppSetGet);

} // namespace
