#pragma once
// The product's usage collector as the services know it: the host of the app
// domain's collector settings (CollectorSettings.h), whose credentials go
// along only to that host over https, and the app domain's "cacert.pem" that
// its certificate is checked against.

#include <optional>
#include <string>

#include "tamber/analytics/HttpTransport.h"

class iTamberGlobals;

/** Where usage events go and how requests reach it. */
struct cCollectorEndpoint
{
    /** The collector's host, as the settings give it. */
    std::string host;
    /** The CA bundle and the credentials; default time-outs. */
    cHttpTransportOptions transport;
};

/** The collector of the services' settings; none when they are missing or unusable, and then nothing is sent. */
std::optional<cCollectorEndpoint> findCollector(iTamberGlobals& globals);
