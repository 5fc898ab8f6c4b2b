/*
 * Checks that a cache hands out one parameter object per store id, whether asked by id or by name,
 * and takes its scaling from the metadata text in the store.
 */
#include <gtest/gtest.h>

#include "platform/model/ModelCache.h"
#include "platform/model/ModelSets.h"
#include "ModelTestObservers.h"

TEST(CacheTest, OneParameterPerIdUsingExistingMetadata)
{
    auto store = Model::createStore(32);
    ModelTest::cRecordingObserver owner;
    auto handle = store->createObserverHandle(&owner, true, 16);
    const int gain = store->create("Gain", Model::kTypeFloat);
    store->setFloat(gain, 0.5f);
    // Written before the cache exists, so its range of 0 to 10 applies: 0.5 scales to 5.
    Model::createStringAttribute(store, "Gain", "meta", "{ 0, 0, 0, 10 }");
    const int plain = store->create("Plain", Model::kTypeFloat);

    auto cache = Model::createCache(store, handle, false);
    Model::cFloatParam* param = cache->getParam(gain);
    ASSERT_NE(nullptr, param);
    EXPECT_EQ(param, cache->getParam(gain));
    EXPECT_EQ(param, cache->getParamByName("Gain"));
    EXPECT_FLOAT_EQ(5.0f, param->getScaled(false));

    Model::cFloatParam* identity = cache->getParam(plain);
    ASSERT_NE(nullptr, identity);
    std::string text;
    // Plain was created without metadata; the cache has written this default text for it.
    store->getString(store->find("Plain.meta"), text);
    EXPECT_EQ("{ 0, 24, 0, 1, 0.5, \"@format,%f\" }", text);

    EXPECT_EQ(nullptr, cache->getParamByName("Missing"));
    EXPECT_EQ(nullptr, cache->getParam(-1));
}
