#pragma once
// A small HTTP/1.1 server on loopback for the HTTP client's tests, plain or
// over TLS, with certificates made at test time: a test CA, server
// certificates it signs for chosen names, and a second, unrelated CA. It
// records every request it reads and answers each through a handler, which
// may also close without answering or hold the request open until the server
// stops. No key material lives outside the test's temporary folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** PEM texts of one key and its certificate. */
struct cTestPem
{
    std::string certificate;
    std::string key;
};

/** Makes certificate authorities and server certificates. */
class cTestCertificates
{
public:
    /** A new self-signed CA with common name commonName. */
    static cTestPem makeAuthority(const std::string& commonName);
    /** A server certificate signed by authority for the subject alternative names (e.g. "DNS:localhost,IP:127.0.0.1"). */
    static cTestPem makeServer(const cTestPem& authority, const std::string& subjectAltNames);
};

/** One request as the server read it. */
struct cTestHttpRequest
{
    std::string method;
    std::string target;
    /** Header lines as sent ("Name: value"), in order. */
    std::vector<std::string> headers;
    std::string body;

    /** The value of the first header called name (ASCII case ignored), or empty. */
    std::string header(const std::string& name) const;
    /** True when some header line equals line exactly. */
    bool hasHeaderLine(const std::string& line) const;
};

/** What the server does with one request. */
struct cTestHttpResponse
{
    enum Mode
    {
        kAnswer,        // status, headers and body, then close
        kCloseSilently, // close without answering
        kHoldOpen,      // answer nothing until the server stops
        kTrickle,       // the head at once, then the body two bytes every 100 ms until done or stopped
        kStream,        // the head, then streamBytes bytes of 'x' made on the fly, as fast as the client reads
    };
    Mode mode = kAnswer;
    int status = 200;
    std::string body;
    /** Extra header lines ("Name: value"). */
    std::vector<std::string> headers;
    /** kStream: the body's length, and whether the head announces it (else the close ends the body). */
    int64_t streamBytes = 0;
    bool announceLength = false;
};

/** Options of a server. */
struct cTestHttpServerOptions
{
    /** Empty certificate: plain HTTP. */
    cTestPem tls;
    /** Caps the TLS version at 1.1 and allows the legacy ciphers it needs. */
    bool onlyTls11 = false;
    /** Accepts connections and then says nothing (no TLS handshake, no answer) until the server stops. */
    bool silentAfterAccept = false;
};

class cHttpTestServer
{
public:
    using tHandler = std::function<cTestHttpResponse(const cTestHttpRequest& request, int index)>;

    /** Listens on 127.0.0.1 on a free port; handler answers request number index (from 0). */
    cHttpTestServer(const cTestHttpServerOptions& options, tHandler handler);
    /** Stops: closes every connection (held ones included) and joins the threads. */
    ~cHttpTestServer();

    int port() const { return listenPort; }
    /** "http://127.0.0.1:<port>" or "https://..." with the given host name. */
    std::string url(const std::string& host = "127.0.0.1") const;
    /** Requests read so far. */
    std::vector<cTestHttpRequest> requests();
    /** Connections accepted so far (also those that sent no request or failed their handshake). */
    int connections() const { return accepted.load(); }
    /** Waits up to timeoutMs for at least count requests; true when they came. */
    bool waitForRequests(size_t count, int timeoutMs);

    cHttpTestServer(const cHttpTestServer&) = delete;
    cHttpTestServer& operator=(const cHttpTestServer&) = delete;

private:
    void acceptLoop();
    void serve(int socket);

    tHandler handler;
    bool tls = false;
    bool silentAfterAccept = false;
    void* context = nullptr; // SSL_CTX
    int listenSocket = -1;
    int listenPort = 0;
    int wakePipe[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::thread acceptThread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread> workers;
    std::vector<int> openSockets;
    std::vector<cTestHttpRequest> seen;
};

/** A loopback port on which nothing listens (connections are refused). */
int findRefusingPort();

// ---- definitions (header-only, so every test flavour that includes it links it)




namespace httptestdetail
{

inline std::string toPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

inline std::string toPem(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

inline EVP_PKEY* keyFromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

inline X509* certificateFromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

inline void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        throw std::runtime_error("test certificate extension refused");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

/** A certificate for key named commonName, signed by issuerKey (issuer null: self-signed). */
inline X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority,
                      const std::string& subjectAltNames)
{
    static std::atomic<long> serial{1000};
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : certificate;
    if (authority)
    {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    }
    else
    {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
        addExtension(certificate, signer, NID_subject_alt_name, subjectAltNames.c_str());
        addExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    }
    X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return certificate;
}

inline bool sendAll(SSL* ssl, int socket, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size())
    {
        const int chunk = static_cast<int>(data.size() - sent);
        const long written = ssl != nullptr ? SSL_write(ssl, data.data() + sent, chunk)
                                            : ::send(socket, data.data() + sent, static_cast<size_t>(chunk), MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        sent += static_cast<size_t>(written);
    }
    return true;
}

inline long receiveSome(SSL* ssl, int socket, char* buffer, int size)
{
    return ssl != nullptr ? SSL_read(ssl, buffer, size) : ::recv(socket, buffer, static_cast<size_t>(size), 0);
}

inline std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

inline const char* reasonOf(int status)
{
    switch (status)
    {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace httptestdetail



inline cTestPem cTestCertificates::makeAuthority(const std::string& commonName)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = httptestdetail::makeCertificate(key, commonName, nullptr, nullptr, true, "");
    cTestPem pem{httptestdetail::toPem(certificate), httptestdetail::toPem(key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return pem;
}

inline cTestPem cTestCertificates::makeServer(const cTestPem& authority, const std::string& subjectAltNames)
{
    EVP_PKEY* authorityKey = httptestdetail::keyFromPem(authority.key);
    X509* authorityCertificate = httptestdetail::certificateFromPem(authority.certificate);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = httptestdetail::makeCertificate(key, "test server", authorityCertificate, authorityKey, false, subjectAltNames);
    cTestPem pem{httptestdetail::toPem(certificate), httptestdetail::toPem(key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    X509_free(authorityCertificate);
    EVP_PKEY_free(authorityKey);
    return pem;
}

inline std::string cTestHttpRequest::header(const std::string& name) const
{
    const std::string wanted = httptestdetail::lower(name);
    for (const std::string& line : headers)
    {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && httptestdetail::lower(line.substr(0, colon)) == wanted)
        {
            const size_t start = line.find_first_not_of(' ', colon + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

inline bool cTestHttpRequest::hasHeaderLine(const std::string& line) const
{
    return std::find(headers.begin(), headers.end(), line) != headers.end();
}

inline cHttpTestServer::cHttpTestServer(const cTestHttpServerOptions& options, tHandler handlerIn)
    : handler(std::move(handlerIn))
{
    silentAfterAccept = options.silentAfterAccept;
    if (!options.tls.certificate.empty())
    {
        tls = true;
        SSL_CTX* ssl = SSL_CTX_new(TLS_server_method());
        X509* certificate = httptestdetail::certificateFromPem(options.tls.certificate);
        EVP_PKEY* key = httptestdetail::keyFromPem(options.tls.key);
        SSL_CTX_use_certificate(ssl, certificate);
        SSL_CTX_use_PrivateKey(ssl, key);
        X509_free(certificate);
        EVP_PKEY_free(key);
        if (options.onlyTls11)
        {
            SSL_CTX_set_cipher_list(ssl, "DEFAULT:@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(ssl, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ssl, TLS1_1_VERSION);
        }
        context = ssl;
    }
    if (pipe(wakePipe) != 0)
        throw std::runtime_error("test server: pipe failed");
    listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listenSocket, 16) != 0)
        throw std::runtime_error("test server: cannot listen");
    socklen_t length = sizeof(address);
    getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
    listenPort = ntohs(address.sin_port);
    acceptThread = std::thread([this] { acceptLoop(); });
}

inline cHttpTestServer::~cHttpTestServer()
{
    stopping.store(true);
    (void)!write(wakePipe[1], "x", 1);
    acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (int socket : openSockets)
            shutdown(socket, SHUT_RDWR);
    }
    changed.notify_all();
    for (std::thread& worker : workers)
        worker.join();
    close(listenSocket);
    close(wakePipe[0]);
    close(wakePipe[1]);
    if (context != nullptr)
        SSL_CTX_free(static_cast<SSL_CTX*>(context));
}

inline std::string cHttpTestServer::url(const std::string& host) const
{
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(listenPort);
}

inline std::vector<cTestHttpRequest> cHttpTestServer::requests()
{
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

inline bool cHttpTestServer::waitForRequests(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return seen.size() >= count; });
}

inline void cHttpTestServer::acceptLoop()
{
    while (!stopping.load())
    {
        pollfd fds[2] = {{listenSocket, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0)
            continue;
        const int client = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ++accepted;
        std::lock_guard<std::mutex> lock(mutex);
        openSockets.push_back(client);
        workers.emplace_back([this, client] { serve(client); });
    }
}

inline void cHttpTestServer::serve(int socket)
{
    // A client that hangs up mid-answer must not end the test process: this thread takes EPIPE instead.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    SSL* ssl = nullptr;
    if (silentAfterAccept)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopping.load(); });
        openSockets.erase(std::find(openSockets.begin(), openSockets.end(), socket));
        close(socket);
        return;
    }
    const auto finish = [&]
    {
        if (ssl != nullptr)
        {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        std::lock_guard<std::mutex> lock(mutex);
        openSockets.erase(std::find(openSockets.begin(), openSockets.end(), socket));
        close(socket);
    };
    if (tls)
    {
        ssl = SSL_new(static_cast<SSL_CTX*>(context));
        SSL_set_fd(ssl, socket);
        if (SSL_accept(ssl) != 1)
        {
            ERR_clear_error();
            finish();
            return;
        }
    }

    std::string data;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
    {
        const long got = httptestdetail::receiveSome(ssl, socket, buffer, sizeof(buffer));
        if (got <= 0)
        {
            finish();
            return;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    cTestHttpRequest request;
    const std::string head = data.substr(0, headEnd);
    size_t lineStart = 0;
    bool first = true;
    while (lineStart <= head.size())
    {
        size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = head.size();
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        if (first)
        {
            const size_t space = line.find(' ');
            request.method = line.substr(0, space);
            request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
            first = false;
        }
        else if (!line.empty())
            request.headers.push_back(line);
        lineStart = lineEnd + 2;
    }
    if (httptestdetail::lower(request.header("Expect")) == "100-continue")
        httptestdetail::sendAll(ssl, socket, "HTTP/1.1 100 Continue\r\n\r\n");
    const std::string lengthText = request.header("Content-Length");
    const size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length)
    {
        const long got = httptestdetail::receiveSome(ssl, socket, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        request.body.append(buffer, static_cast<size_t>(got));
    }

    int index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        index = static_cast<int>(seen.size());
        seen.push_back(request);
    }
    changed.notify_all();

    const cTestHttpResponse response = handler(request, index);
    if (response.mode == cTestHttpResponse::kHoldOpen)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopping.load(); });
    }
    else if (response.mode == cTestHttpResponse::kAnswer)
    {
        std::string answer = "HTTP/1.1 " + std::to_string(response.status) + " " + httptestdetail::reasonOf(response.status) + "\r\n";
        for (const std::string& line : response.headers)
            answer += line + "\r\n";
        answer += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
        answer += response.body;
        httptestdetail::sendAll(ssl, socket, answer);
    }
    else if (response.mode == cTestHttpResponse::kTrickle)
    {
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + httptestdetail::reasonOf(response.status) +
                           "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
        bool sent = httptestdetail::sendAll(ssl, socket, head);
        for (size_t at = 0; sent && at < response.body.size(); at += 2)
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping.load(); }))
                break;
            lock.unlock();
            sent = httptestdetail::sendAll(ssl, socket, response.body.substr(at, 2));
        }
    }
    else if (response.mode == cTestHttpResponse::kStream)
    {
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + httptestdetail::reasonOf(response.status) + "\r\n";
        if (response.announceLength)
            head += "Content-Length: " + std::to_string(response.streamBytes) + "\r\n";
        head += "Connection: close\r\n\r\n";
        bool sent = httptestdetail::sendAll(ssl, socket, head);
        const std::string piece(64 * 1024, 'x');
        for (int64_t left = response.streamBytes; sent && left > 0 && !stopping.load(); left -= int64_t(piece.size()))
            sent = httptestdetail::sendAll(ssl, socket, left >= int64_t(piece.size()) ? piece : piece.substr(0, size_t(left)));
    }
    finish();
}

inline int findRefusingPort()
{
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe); // bound, never listened: the port is free and refuses
    return ntohs(address.sin_port);
}
