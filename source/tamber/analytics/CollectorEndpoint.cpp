/*
 * Builds the collector's endpoint from the stored settings, looking up the certificate file only
 * once the credentials prove to be set.
 */
#include "tamber/analytics/CollectorEndpoint.h"

#include "tamber/globals/CollectorSettings.h"
#include "tamber/globals/TamberGlobals.h"

std::optional<cCollectorEndpoint> findCollector(iTamberGlobals& globals)
{
    const cCollectorCredentials credentials = readCollectorSettings(globals);
    if (!credentials.isSet())
        return std::nullopt;
    cCollectorEndpoint endpoint;
    endpoint.host = credentials.host;
    endpoint.transport.caBundlePath = globals.getFullPath("app", "cacert.pem", true);
    // The credentials keep their own copy of the host.
    endpoint.transport.credentials = credentials;
    return endpoint;
}
