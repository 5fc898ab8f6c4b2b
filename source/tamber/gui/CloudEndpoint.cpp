/*
 * Turns a text resource into a base URL, and posts forms to a URL the caller supplies.
 * readCloudEndpoint fetches the text and hands it to parseCloudEndpoint; both report failure as an
 * empty string with a reason in problem. postCloudRequest works apart from them and takes its URL
 * unchecked.
 */
#include "tamber/gui/CloudEndpoint.h"

#include "tamber/globals/HttpDownloadAsync.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
}
} // namespace

std::string parseCloudEndpoint(const std::string& text, std::string& problem)
{
    const char* const kSpace = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kSpace);
    std::string base = first == std::string::npos ? std::string() : text.substr(first);
    // For blank text find_last_not_of gives npos, and npos + 1 wraps to 0, so erasing the empty
    // string is harmless.
    base.erase(base.find_last_not_of(kSpace) + 1);
    const std::string scheme = "https://";
    if (toLowerAscii(base.substr(0, scheme.size())) != scheme)
    {
        problem = std::string(kCloudEndpointResource) + ": only an https:// endpoint is accepted";
        return {};
    }
    if (base.size() > scheme.size() && base.back() == '/')
        base.pop_back();
    const std::string host = base.substr(scheme.size());
    bool valid = !host.empty() && host[0] != ':';
    for (const char c : host)
        valid = valid && isHostCharacter(c);
    if (!valid)
    {
        problem = std::string(kCloudEndpointResource) + ": not a host (with an optional port): " + host;
        return {};
    }
    problem.clear();
    return scheme + host;
}

std::string readCloudEndpoint(iTamberGlobals& globals, std::string& problem)
{
    if (!globals.resourceExists("app", kCloudEndpointResource, false))
    {
        problem = std::string("no ") + kCloudEndpointResource;
        return {};
    }
    std::string text;
    globals.getTextResource("app", kCloudEndpointResource, false, text, false);
    std::string base = parseCloudEndpoint(text, problem);
    // A successful parse holds at least the scheme, so emptiness alone marks a refusal.
    if (base.empty())
        trace("%s", problem.c_str()); // the product's data is wrong: say so whatever the verbose switch says
    return base;
}

int32_t postCloudRequest(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                         std::string& body)
{
    cHttpRequest request;
    request.url = url;
    request.kind = cHttpRequest::kFormPost;
    request.parameters = fields;
    body.clear();
    return doHttpRequest(body, request, kCloudRequestStallSeconds, nullptr, kCloudRequestTotalTimeoutMs);
}
