#pragma once
// What the usage tests share: the test CA and server certificates, a TLS
// loopback collector, a CA bundle file written for them, and the bytes an
// event store leaves on disk.

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "../../utilities/HttpTestServer.h"
#include "../../utilities/TempFolder.h"

/** Certificates shared by every case: making keys takes a moment. */
struct cAnalyticsTestPki
{
    cTestPem authority = cTestCertificates::makeAuthority("Tamber Test CA");
    cTestPem otherAuthority = cTestCertificates::makeAuthority("Another Test CA");
    cTestPem server = cTestCertificates::makeServer(authority, "DNS:localhost,IP:127.0.0.1");
    cTestPem foreign = cTestCertificates::makeServer(otherAuthority, "DNS:localhost,IP:127.0.0.1");

    static const cAnalyticsTestPki& get()
    {
        static const cAnalyticsTestPki shared;
        return shared;
    }
};

inline cTestHttpResponse collectorAnswer(int status, const std::string& body)
{
    cTestHttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

/** A TLS collector on loopback with a certificate of the test CA (or certificate), answering through handler. */
inline std::unique_ptr<cHttpTestServer> serveCollector(cHttpTestServer::tHandler handler,
                                                       const cTestPem& certificate = cAnalyticsTestPki::get().server,
                                                       bool onlyTls11 = false)
{
    cTestHttpServerOptions options;
    options.tls = certificate;
    options.onlyTls11 = onlyTls11;
    return std::make_unique<cHttpTestServer>(options, std::move(handler));
}

/** A TLS collector that reads each request and then answers nothing until it stops. */
inline std::unique_ptr<cHttpTestServer> serveHoldingCollector()
{
    return serveCollector(
        [](const cTestHttpRequest&, int)
        {
            cTestHttpResponse held;
            held.mode = cTestHttpResponse::kHoldOpen;
            return held;
        });
}

/** Writes the test CA's certificate as a bundle in folder and returns its path. */
inline std::string writeTestBundle(const cTempFolder& folder)
{
    const std::string path = folder / "cacert.pem";
    std::ofstream(path, std::ios::binary) << cAnalyticsTestPki::get().authority.certificate;
    return path;
}

/** The bytes of an event store's file and of its write-ahead log, one after the other (empty for what is missing). */
inline std::string storeFileBytes(const std::string& path)
{
    std::string bytes;
    for (const std::string& file : {path, path + "-wal"})
    {
        std::ifstream in(file, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
}
