#include "utilities/TamberHTTP.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

/** Deepest nesting a JSON member value may have; deeper text would only serve to exhaust the stack. */
constexpr int kMaxJsonValueDepth = 64;

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool fileExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

/** The scheme and host of url as libcurl itself parses them (lower-cased); empty when it does not parse. */
std::pair<std::string, std::string> schemeAndHost(const std::string& url)
{
    std::pair<std::string, std::string> result;
    CURLU* parsed = curl_url();
    if (parsed == nullptr)
        return result;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK)
    {
        char* part = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK)
        {
            result.first = lowerAscii(part);
            curl_free(part);
        }
        part = nullptr;
        if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK)
        {
            result.second = lowerAscii(part);
            curl_free(part);
        }
    }
    curl_url_cleanup(parsed);
    return result;
}

/** Replaces the values of the headers that carry credentials or session cookies in a block of header lines. */
std::string maskHeaderValues(const std::string& block)
{
    static const char* const kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
    std::string out;
    size_t start = 0;
    while (start < block.size())
    {
        size_t end = block.find('\n', start);
        end = end == std::string::npos ? block.size() : end + 1;
        std::string line = block.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
        {
            std::string name = lowerAscii(line.substr(0, colon));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            for (const char* secret : kSecretHeaders)
                if (name == secret)
                {
                    size_t ending = line.size();
                    while (ending > colon + 1 && (line[ending - 1] == '\r' || line[ending - 1] == '\n'))
                        --ending;
                    line = line.substr(0, colon + 1) + " " + kHttpSecretMark + line.substr(ending);
                    break;
                }
        }
        out += line;
        start = end;
    }
    return out;
}

/** The request line of a block of sent headers ("GET /path?query HTTP/1.1") with its query values masked. */
std::string maskRequestLine(const std::string& block)
{
    const size_t lineEnd = block.find_first_of("\r\n");
    const size_t firstSpace = block.find(' ');
    if (firstSpace == std::string::npos || firstSpace > lineEnd)
        return block;
    size_t targetEnd = block.rfind(' ', lineEnd == std::string::npos ? std::string::npos : lineEnd);
    if (targetEnd == firstSpace)
        targetEnd = lineEnd == std::string::npos ? block.size() : lineEnd;
    const std::string target = block.substr(firstSpace + 1, targetEnd - firstSpace - 1);
    return block.substr(0, firstSpace + 1) + maskUrlSecrets(target) + block.substr(targetEnd);
}

size_t writeToString(char* data, size_t size, size_t count, void* target)
{
    try
    {
        const size_t bytes = size * count;
        if (gTraceFlag)
            trace("tamberHTTPImplWriterString %d", static_cast<int>(bytes));
        static_cast<std::string*>(target)->append(data, bytes);
        return bytes;
    }
    catch (...)
    {
        return 0; // out of memory: stop the transfer rather than let an exception cross libcurl
    }
}

size_t writeToWriter(char* data, size_t size, size_t count, void* target)
{
    try
    {
        if (gTraceFlag)
            trace("tamberHTTPImplWriter %d", static_cast<int>(size * count));
        return static_cast<iHttpWriter*>(target)->write(data, size, count);
    }
    catch (...)
    {
        return 0;
    }
}

int progressToWriter(void* target, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t)
{
    try
    {
        if (gTraceFlag)
            trace("tamberHTTPImplProgress %d / %d", static_cast<int>(received), static_cast<int>(total));
        return static_cast<iHttpWriter*>(target)->progress(static_cast<uint64_t>(total),
                                                          static_cast<uint64_t>(received));
    }
    catch (...)
    {
        return 1;
    }
}

} // namespace

bool setCollectorCredentials(CURL* easy, const cCollectorCredentials& collector, const std::string& url)
{
    const auto [scheme, host] = schemeAndHost(url);
    const bool send = collector.isSet() && scheme == "https" && host == lowerAscii(collector.host);
    if (send)
    {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, collector.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, collector.password.c_str());
    }
    else
    {
        // A handle used again must not carry an earlier request's credentials to this one.
        curl_easy_setopt(easy, CURLOPT_USERNAME, static_cast<const char*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
    }
    return send;
}

CURLcode setTransferSecurity(CURL* easy, const char* protocols, const char* redirectProtocols)
{
    // TLS settings go on every request: a plain one may be redirected to https.
    CURLcode first = CURLE_OK;
    const auto keep = [&first](CURLcode code)
    {
        if (first == CURLE_OK)
            first = code;
    };
    keep(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols));
    keep(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocols));
    keep(curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    keep(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    keep(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    return first;
}

int32_t httpMethodFromText(const std::string& method)
{
    std::string lower = method;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (lower == "post")
        return cHttpRequest::kFormPost;
    if (lower == "put")
        return cHttpRequest::kJsonPut;
    return cHttpRequest::kGet;
}

void cHttpCancel::cancel()
{
    cancelled.store(true);
    std::lock_guard<std::mutex> lock(mutex);
    if (running != nullptr)
        curl_multi_wakeup(running);
}

void cHttpCancel::attach(CURLM* multi)
{
    std::lock_guard<std::mutex> lock(mutex);
    running = multi;
}

std::unique_ptr<iTamberHTTP> createHttpClient(const std::string& transcriptPath, const std::string& caBundlePath,
                                              const cHttpClientOptions& options)
{
    return std::make_unique<tamberHTTPImpl>(transcriptPath, caBundlePath, options);
}

std::string maskUrlSecrets(const std::string& url)
{
    std::string out = url;
    // userinfo: scheme://user:password@host
    const size_t schemeEnd = out.find("://");
    if (schemeEnd != std::string::npos)
    {
        const size_t authorityStart = schemeEnd + 3;
        size_t authorityEnd = out.find_first_of("/?#", authorityStart);
        if (authorityEnd == std::string::npos)
            authorityEnd = out.size();
        const std::string authority = out.substr(authorityStart, authorityEnd - authorityStart);
        const size_t at = authority.rfind('@');
        if (at != std::string::npos)
        {
            const size_t colon = authority.find(':');
            if (colon != std::string::npos && colon < at)
                out.replace(authorityStart + colon + 1, at - colon - 1, kHttpSecretMark);
        }
    }
    const size_t question = out.find('?');
    if (question == std::string::npos)
        return out;
    size_t queryEnd = out.find('#', question);
    if (queryEnd == std::string::npos)
        queryEnd = out.size();
    std::string masked = out.substr(0, question + 1);
    size_t start = question + 1;
    while (start <= queryEnd)
    {
        size_t end = out.find('&', start);
        if (end == std::string::npos || end > queryEnd)
            end = queryEnd;
        const std::string piece = out.substr(start, end - start);
        const size_t equals = piece.find('=');
        masked += equals == std::string::npos ? piece : piece.substr(0, equals + 1) + kHttpSecretMark;
        if (end < queryEnd)
            masked += '&';
        start = end + 1;
    }
    return masked + out.substr(queryEnd);
}

std::string buildJsonBody(const std::vector<std::pair<std::string, std::string>>& parameters)
{
    using Json = nlohmann::ordered_json;
    Json body = Json::object();
    for (const auto& [name, value] : parameters)
    {
        if (value == "true" || value == "false")
            body[name] = value == "true";
        else if (!value.empty() && value[0] == '{')
        {
            bool tooDeep = false;
            Json::parser_callback_t limit = [&tooDeep](int depth, Json::parse_event_t, Json&)
            {
                if (depth > kMaxJsonValueDepth)
                    tooDeep = true;
                return !tooDeep;
            };
            Json parsed = Json::parse(value, limit, false);
            if (tooDeep || parsed.is_discarded() || !parsed.is_object())
                TRACED_THROW(std::invalid_argument("JSON request: the value of field \"" + name +
                                                   "\" is not a JSON object"));
            body[name] = std::move(parsed);
        }
        else
            body[name] = value;
    }
    // Text that is not UTF-8 cannot be a JSON string: its bad bytes become U+FFFD instead of failing the request.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

tamberHTTPImpl::tamberHTTPImpl(const std::string& transcriptPath, const std::string& caBundlePath,
                               const cHttpClientOptions& clientOptions)
    : options(clientOptions)
{
    easy = curl_easy_init();
    if (easy == nullptr)
        TRACED_THROW(std::runtime_error("curl_easy_init failed"));
    setOption(CURLOPT_ERRORBUFFER, static_cast<void*>(errorText));
    setOption(CURLOPT_HEADER, 0L);
    setOption(CURLOPT_FOLLOWLOCATION, 1L);
    // Hosts call us on threads of their own; libcurl's name look-up time-out would otherwise use signals.
    setOption(CURLOPT_NOSIGNAL, 1L);
    setLogFile(transcriptPath);
    setCertificatesPath(caBundlePath);
}

tamberHTTPImpl::~tamberHTTPImpl()
{
    if (easy != nullptr)
        curl_easy_cleanup(easy);
    if (form != nullptr)
        curl_mime_free(form);
    closeTranscript();
}

void tamberHTTPImpl::closeTranscript()
{
    if (transcript != nullptr)
        fclose(transcript);
    transcript = nullptr;
}

void tamberHTTPImpl::setLogFile(const std::string& path)
{
    closeTranscript();
    if (path.empty())
        return;
    transcript = fopen(path.c_str(), "ae"); // not inherited by programs the process starts
    if (transcript == nullptr)
        return;
    if (setOption(CURLOPT_DEBUGFUNCTION, &tamberHTTPImpl::debugToTranscript) != CURLE_OK ||
        setOption(CURLOPT_DEBUGDATA, static_cast<void*>(this)) != CURLE_OK)
        closeTranscript();
}

void tamberHTTPImpl::setCertificatesPath(const std::string& path)
{
    if (path.empty())
        return;
    if (!fileExists(path) && gTraceFlag)
        trace("setCertificatesPath - Certs file not found %s", path.c_str());
    certificates = setOption(CURLOPT_CAINFO, path.c_str()) == CURLE_OK;
}

#define TAMBER_HTTP_SETOPT(option, value)                                                                     \
    const CURLcode code = curl_easy_setopt(easy, option, value);                                              \
    if (code != CURLE_OK && gTraceFlag)                                                                       \
        trace("curl setopt error: %d: %d: %s", static_cast<int>(option), static_cast<int>(code), errorText); \
    return code

CURLcode tamberHTTPImpl::setOption(CURLoption option, long value) { TAMBER_HTTP_SETOPT(option, value); }
CURLcode tamberHTTPImpl::setOptionLarge(CURLoption option, curl_off_t value) { TAMBER_HTTP_SETOPT(option, value); }
CURLcode tamberHTTPImpl::setOption(CURLoption option, const char* text) { TAMBER_HTTP_SETOPT(option, text); }
CURLcode tamberHTTPImpl::setOption(CURLoption option, void* pointer) { TAMBER_HTTP_SETOPT(option, pointer); }
CURLcode tamberHTTPImpl::setOption(CURLoption option, curl_write_callback function)
{
    TAMBER_HTTP_SETOPT(option, function);
}
CURLcode tamberHTTPImpl::setOption(CURLoption option, curl_xferinfo_callback function)
{
    TAMBER_HTTP_SETOPT(option, function);
}
CURLcode tamberHTTPImpl::setOption(CURLoption option, curl_debug_callback function)
{
    TAMBER_HTTP_SETOPT(option, function);
}
CURLcode tamberHTTPImpl::setOption(CURLoption option, curl_mime* mime) { TAMBER_HTTP_SETOPT(option, mime); }
CURLcode tamberHTTPImpl::setOption(CURLoption option, curl_slist* headers) { TAMBER_HTTP_SETOPT(option, headers); }

#undef TAMBER_HTTP_SETOPT

int32_t tamberHTTPImpl::makeRequestString(std::string& body, const cHttpRequest& request,
                                          int32_t lowSpeedTimeoutSeconds, bool verbose)
{
    if (gTraceFlag)
        trace("makeRequestString %s", maskUrlSecrets(request.url).c_str());
    const CURLcode result = prepareRequest(&writeToString, &body, request, lowSpeedTimeoutSeconds, 0, verbose);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A transfer that failed after the status line (a time-out, the body limit) is no answer: its body is partial.
    if (result != CURLE_OK)
    {
        status = 0;
        body.clear();
    }
    if (status < 200 || status > 299)
    {
        // A server's own error page is kept; anything else says why the request failed.
        if (body.empty() || errorText[0] != '\0')
        {
            body = std::string("ConnectionFailed: ") + errorText;
            if (gTraceFlag)
                trace("%s", body.c_str());
        }
    }
    return static_cast<int32_t>(status);
}

int32_t tamberHTTPImpl::makeRequestWriter(iHttpWriter& writer, const cHttpRequest& request,
                                          int32_t lowSpeedTimeoutSeconds, int64_t resumeOffset, bool verbose)
{
    if (gTraceFlag)
        trace("makeRequestWriter %s", maskUrlSecrets(request.url).c_str());
    setOption(CURLOPT_XFERINFOFUNCTION, &progressToWriter);
    setOption(CURLOPT_XFERINFODATA, static_cast<void*>(&writer));
    setOption(CURLOPT_NOPROGRESS, 0L);
    const CURLcode result =
        prepareRequest(&writeToWriter, &writer, request, lowSpeedTimeoutSeconds, resumeOffset, verbose);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return result == CURLE_OK ? static_cast<int32_t>(status) : 0;
}

CURLcode tamberHTTPImpl::prepareRequest(curl_write_callback writeFunction, void* writeTarget,
                                        const cHttpRequest& request, int32_t lowSpeedTimeoutSeconds,
                                        int64_t resumeOffset, bool verbose)
{
    // A line break in a header value would end the header and let the rest pass as headers of its own.
    if (request.bearerToken.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        TRACED_THROW(std::invalid_argument("HTTP request: the bearer token holds a line break (CR or LF) or a NUL "
                                           "byte; nothing was sent"));
    if (resumeOffset != 0 || resumePosition != 0)
    {
        if (gTraceFlag)
            trace("resume: %ld (%ld)", static_cast<long>(resumeOffset), static_cast<long>(resumePosition));
        setOptionLarge(CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeOffset));
        resumePosition = resumeOffset;
    }

    std::string url = escapeUrlSpaces(request.url);
    if (request.kind == cHttpRequest::kGet)
    {
        if (url.find('?') == std::string::npos && !request.parameters.empty())
            url += "?dummy=0";
        for (const auto& [name, value] : request.parameters)
        {
            char* escapedName = curl_easy_escape(easy, name.data(), static_cast<int>(name.size()));
            char* escapedValue = curl_easy_escape(easy, value.data(), static_cast<int>(value.size()));
            url += "&";
            url += escapedName != nullptr ? escapedName : "";
            url += "=";
            url += escapedValue != nullptr ? escapedValue : "";
            curl_free(escapedName);
            curl_free(escapedValue);
        }
    }
    else if (request.kind == cHttpRequest::kJsonPut)
    {
        jsonBody = buildJsonBody(request.parameters); // refuses a bad value before anything is sent
        if (gTraceFlag)
            for (const auto& parameter : request.parameters)
                trace("addPost: %s = %s", parameter.first.c_str(), kHttpSecretMark);
        setOption(CURLOPT_POSTFIELDS, jsonBody.c_str());
        setOption(CURLOPT_POSTFIELDSIZE, static_cast<long>(jsonBody.size()));
    }
    else if (request.kind == cHttpRequest::kFormPost)
    {
        if (form == nullptr)
            form = curl_mime_init(easy);
        for (const auto& [name, value] : request.parameters)
        {
            // The field names show what was posted; values may be secrets and never reach the log.
            if (name != "password")
                trace("addPost: %s = %s", name.c_str(), kHttpSecretMark);
            curl_mimepart* part = form != nullptr ? curl_mime_addpart(form) : nullptr;
            CURLcode code = part != nullptr ? curl_mime_name(part, name.c_str()) : CURLE_OUT_OF_MEMORY;
            if (code == CURLE_OK)
                code = curl_mime_data(part, value.data(), value.size());
            if (code != CURLE_OK && gTraceFlag)
                trace("curl formadd error: %d: %s: %s: %s", static_cast<int>(code), name.c_str(), kHttpSecretMark,
                      errorText);
        }
    }

    if (gTraceFlag)
        trace("makeRequest: %s", maskUrlSecrets(url).c_str());
    return performRequest(url, writeFunction, writeTarget, request, lowSpeedTimeoutSeconds, verbose);
}

CURLcode tamberHTTPImpl::performRequest(const std::string& url, curl_write_callback writeFunction,
                                        void* writeTarget, const cHttpRequest& request,
                                        int32_t lowSpeedTimeoutSeconds, bool verbose)
{
    const bool https = schemeAndHost(url).first == "https";

    if (request.kind == cHttpRequest::kJsonPut)
        setOption(CURLOPT_CUSTOMREQUEST, "PUT");
    else if (request.kind == cHttpRequest::kFormPost && form != nullptr)
        setOption(CURLOPT_MIMEPOST, form);

    setOption(CURLOPT_URL, url.c_str());
    setOption(CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeedTimeoutSeconds));
    // A peer that accepts and never answers, or trickles forever, or redirects to itself, ends within these.
    const int64_t totalMs = options.totalTimeoutMs > 0 ? options.totalTimeoutMs : kHttpDefaultTotalTimeoutMs;
    const int64_t connectMs = options.connectTimeoutMs > 0 ? std::min<int64_t>(options.connectTimeoutMs, totalMs)
                                                           : std::min<int64_t>(kHttpDefaultConnectTimeoutMs, totalMs);
    setOption(CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs));
    setOption(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
    setOption(CURLOPT_MAXREDIRS, kHttpMaxRedirects);
    bodySink = cBodySink{};
    bodySink.target = writeFunction;
    bodySink.targetData = writeTarget;
    bodySink.limit = options.maxBodyBytes > 0 ? options.maxBodyBytes : kHttpDefaultMaxBodyBytes;
    setOption(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bodySink.limit)); // refuses an announced size early
    setOption(CURLOPT_WRITEFUNCTION, &tamberHTTPImpl::writeWithinLimit);
    setOption(CURLOPT_WRITEDATA, static_cast<void*>(&bodySink));
    // The transcript goes only to our own file, through the masking callback, never to standard error.
    setOption(CURLOPT_VERBOSE, verbose && transcript != nullptr ? 1L : 0L);

    secrets.clear();
    const cCollectorCredentials& collector = options.collector;
    const bool sendCredentials = setCollectorCredentials(easy, collector, url);
    if (sendCredentials)
    {
        secrets.push_back(collector.user);
        secrets.push_back(collector.password);
    }
    if (!request.bearerToken.empty())
        secrets.push_back(request.bearerToken);

    // Only the web's own protocols; a request that started secure, or carries secrets, stays on https.
    const bool secureRedirectsOnly = https || sendCredentials || !request.bearerToken.empty();
    const CURLcode security = setTransferSecurity(easy, "http,https", secureRedirectsOnly ? "https" : "http,https");
    if (security != CURLE_OK && gTraceFlag)
        trace("curl setopt error: transfer security: %d", static_cast<int>(security));

    curl_slist* headers = nullptr;
    if (request.kind == cHttpRequest::kJsonPut)
        headers = curl_slist_append(headers, "Content-type: application/json");
    if (request.acceptJson)
        headers = curl_slist_append(headers, "Accept: application/json");
    if (!request.bearerToken.empty())
        headers = curl_slist_append(headers, ("Authorization: Bearer " + request.bearerToken).c_str());
    if (headers != nullptr)
        setOption(CURLOPT_HTTPHEADER, headers);

    errorText[0] = '\0';
    const CURLcode result = runTransfer();
    if (result != CURLE_OK)
    {
        if (bodySink.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
            snprintf(errorText, sizeof(errorText), "the response body is larger than the limit of %lld bytes",
                     static_cast<long long>(bodySink.limit));
        else if (result == CURLE_OPERATION_TIMEDOUT)
        {
            const std::string why = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
            snprintf(errorText, sizeof(errorText), "timed out (connect limit %lld ms, total limit %lld ms): %s",
                     static_cast<long long>(connectMs), static_cast<long long>(totalMs), why.c_str());
        }
        if (errorText[0] == '\0')
            snprintf(errorText, sizeof(errorText), "%s", curl_easy_strerror(result));
        trace("ConnectionFailed: %d: %s", static_cast<int>(result), errorText);
    }

    if (form != nullptr)
    {
        setOption(CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
        curl_mime_free(form);
        form = nullptr;
    }
    if (headers != nullptr)
    {
        setOption(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(headers);
    }
    return result;
}

size_t tamberHTTPImpl::writeWithinLimit(char* data, size_t size, size_t count, void* context)
{
    auto* sink = static_cast<cBodySink*>(context);
    const int64_t bytes = static_cast<int64_t>(size * count);
    if (bytes > sink->limit - sink->received)
    {
        sink->tooLarge = true;
        return 0; // fewer bytes than given: libcurl stops the transfer
    }
    sink->received += bytes;
    return sink->target(data, size, count, sink->targetData);
}

CURLcode tamberHTTPImpl::runTransfer()
{
    const CURLcode result = performCancellableTransfer(easy, options.cancel);
    if (result == CURLE_ABORTED_BY_CALLBACK && options.cancel != nullptr && options.cancel->isCancelled())
        snprintf(errorText, sizeof(errorText), "%s", "request cancelled");
    return result;
}

CURLcode performCancellableTransfer(CURL* easy, cHttpCancel* cancel)
{
    CURLM* multi = curl_multi_init();
    if (multi == nullptr)
        return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, easy);
    if (cancel != nullptr)
        cancel->attach(multi);

    CURLcode result = CURLE_OK;
    for (;;)
    {
        if (cancel != nullptr && cancel->isCancelled())
        {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
        {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            {
                result = message->data.result;
                done = true;
            }
        if (done || running == 0)
            break;
        // Waits for the sockets or libcurl's next timer; a cancel wakes it at once.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }

    if (cancel != nullptr)
        cancel->attach(nullptr);
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return result;
}

int tamberHTTPImpl::debugToTranscript(CURL*, curl_infotype type, char* data, size_t size, void* context)
{
    try
    {
        auto* self = static_cast<tamberHTTPImpl*>(context);
        if (self->transcript == nullptr)
            return 0;
        const char* prefix = nullptr;
        switch (type)
        {
        case CURLINFO_TEXT: prefix = "* "; break;
        case CURLINFO_HEADER_IN: prefix = "< "; break;
        case CURLINFO_HEADER_OUT: prefix = "> "; break;
        default: return 0; // bodies and TLS records stay out, as in libcurl's own transcript
        }
        std::string text(data, size);
        if (type != CURLINFO_TEXT)
            text = maskHeaderValues(text);
        if (type == CURLINFO_HEADER_OUT)
            text = maskRequestLine(text);
        for (const std::string& secret : self->secrets)
            replaceAll(text, secret, kHttpSecretMark);
        std::string out;
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            out += prefix + text.substr(start, end - start);
            start = end;
        }
        fwrite(out.data(), 1, out.size(), self->transcript);
        fflush(self->transcript);
    }
    catch (...)
    {
    }
    return 0;
}
