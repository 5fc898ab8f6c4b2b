/*
 * Checks that a collector is found only from complete settings, and that what was found keeps
 * working. The settings file is written into the fixture's "app" folder, looked up through the
 * global services, and the resulting transport posts to a TLS server on loopback. That transport
 * outlives the services it came from.
 */
#include <gtest/gtest.h>

#include "../globals/TamberGlobalsFixture.h"
#include "AnalyticsTestServer.h"
#include "tamber/analytics/CollectorEndpoint.h"
#include "tamber/analytics/CurlHandlePool.h"
#include "tamber/globals/CollectorSettings.h"

namespace
{

class CollectorEndpointTest : public TamberGlobalsFixture
{
};

} // namespace

TEST_F(CollectorEndpointTest, NoUsableSettingsMeanNoCollector)
{
    EXPECT_FALSE(findCollector(*getTamberGlobals()).has_value());
    resetTamberGlobalsAndScanCache();
    // Host and user without a password: an incomplete login counts as no collector at all.
    write("app", kCollectorSettingsFile, "{\"host\": \"collector.example\", \"user\": \"u\"}");
    EXPECT_FALSE(findCollector(*getTamberGlobals()).has_value());
}

TEST_F(CollectorEndpointTest, TheSettingsCollectorIsReachedWithItsCredentialsAcrossNewServices)
{
    auto server = serveCollector([](const cTestHttpRequest&, int) { return collectorAnswer(200, "ok"); });
    write("app", "certs/cacert.pem", cAnalyticsTestPki::get().authority.certificate);
    write("app", kCollectorSettingsFile,
          "{\"host\": \"localhost\", \"user\": \"qjzu5w\", \"password\": \"pw0y9l1x5r5x7s8i0c\"}");
    pTamberGlobals services = getTamberGlobals();
    const std::optional<cCollectorEndpoint> collector = findCollector(*services);
    ASSERT_TRUE(collector.has_value());
    EXPECT_EQ("localhost", collector->host);
    // The settings name only the host, so the test adds the loopback server's port itself; the
    // certificate covers localhost.
    const CrackedUrl url("https", "localhost:" + std::to_string(server->port()), "/tp2");
    EXPECT_TRUE(http_post(url, "{}", {}, false, collector->transport).isSuccess());

    // The services go (cleaning libcurl up) and come again, as when the last instance closes and a new one opens.
    services = nullptr;
    services = getTamberGlobals();
    EXPECT_TRUE(http_post(url, "{}", {}, false, collector->transport).isSuccess());
    services = nullptr;

    const auto seen = server->requests();
    ASSERT_EQ(2u, seen.size());
    // Basic authentication sends Base64 of user, colon, password; the request after the restart
    // must carry it too.
    for (const cTestHttpRequest& request : seen)
        EXPECT_EQ("Basic cWp6dTV3OnB3N2sybTl4NGMxdjhiM242eg==", request.header("Authorization"));
    EXPECT_TRUE(cCurlHandlePool::instance().emptyIfIdle());
}
