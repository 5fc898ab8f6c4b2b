// Fuzz target for the relation-spec parser: any text must either parse or
// fail with the binding's error, never touch an id the store did not hand
// out, and leave the handler with at most the relations read before a fault
// and no listener behind once it is cleared. Evaluation and a noise tick run
// over whatever parsed. A neighbour handler on the same handle, whose
// relations carry the same indexes, must keep following throughout.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/model/Model.h"
#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/LuaWithModelRelations.h"
#include "utilities/Trace.h"

namespace
{

class cNullObserver : public Model::iObserver
{
public:
    void objectChanged(int, int) override {}
};

struct cFixture
{
    cFixture()
    {
        setTraceCallback(nullptr, nullptr);
        store = Model::createStore(256);
        for (int i = store->getObjectCount(); i < 48; ++i)
            store->create(("p" + std::to_string(i)).c_str(), Model::kTypeFloat);
        // One parameter with metadata so that S and U relations meet both cases.
        const int meta = store->create("p5.meta", Model::kTypeString);
        store->setString(meta, "{ 0.5, 0, 20, 20000, 0.5, \"@format,%f\" }", -1);
        handle = store->createObserverHandle(&observer, false, -1);
        handler = std::make_unique<cRelationSpecHandler>();
        handler->setStore(store);
        // Copies of p0 … p15 into p32 … p47, as relations 0 … 15.
        neighbour = std::make_unique<cRelationSpecHandler>();
        neighbour->setStore(store);
        std::string copies;
        for (int k = 0; k < kNeighbourCopies; ++k)
        {
            char copy[32];
            std::snprintf(copy, sizeof copy, "c %X %X ", k, 32 + k);
            copies += copy;
        }
        neighbour->relationSpecUpdated(copies.c_str(), handle);
    }

    static constexpr int kNeighbourCopies = 16;

    cNullObserver observer;
    Model::pStore store;
    Model::ObserverHandle handle;
    std::unique_ptr<cRelationSpecHandler> handler;
    std::unique_ptr<cRelationSpecHandler> neighbour;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static cFixture fixture;
    if (size > 16383)
        return 0;
    const std::string spec(reinterpret_cast<const char*>(data), size);
    try
    {
        fixture.handler->relationSpecUpdated(spec.c_str(), fixture.handle);
    }
    catch (const LuaBind::LuaError&)
    {
    }
    catch (const std::runtime_error&)
    {
        // The store refusing more listeners is the only other way out.
    }
    if (fixture.handler->getCount() > kMaxRelationsPerSpec)
        std::abort();

    // Every operand change evaluates; whatever parsed must be safe to run.
    for (int id = 0; id < 48; ++id)
        fixture.store->setFloat(id, static_cast<float>(id % 7) * 0.25f - 0.5f);
    fixture.store->deliverQueued(fixture.handle);
    fixture.handler->tickNoise(750.0f);
    fixture.handler->tickNoise(0.0f);

    fixture.handler->relationSpecUpdated("", fixture.handle);
    // Only the neighbour's listeners are left: every value changes, so each of its copies runs once.
    for (int id = 0; id < 48; ++id)
    {
        const float value = 1000.0f + static_cast<float>(id);
        fixture.store->setFloat(id, fixture.store->getFloat(id) == value ? value + 0.5f : value);
    }
    if (fixture.store->deliverQueued(fixture.handle) != cFixture::kNeighbourCopies)
        std::abort(); // a listener outlived its relation, or the neighbour lost one
    for (int k = 0; k < cFixture::kNeighbourCopies; ++k)
        if (fixture.store->getFloat(32 + k) != fixture.store->getFloat(k))
            std::abort(); // the neighbour stopped following
    return 0;
}
