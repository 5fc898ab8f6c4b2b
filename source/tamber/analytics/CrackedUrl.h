#pragma once
// The address of a request to the usage collector, kept in its parts.

#include <string>

class CrackedUrl
{
public:
    /** An address of scheme ("https"), authority ("host" or "host:port") and path ("/a/b"; "/" when empty). */
    CrackedUrl(std::string scheme, std::string authority, std::string path);

    /** The full address text: scheme "://" authority path. */
    std::string getUrl() const;
    /** The scheme as given. */
    const std::string& getScheme() const { return scheme; }
    /** The host and its port, as given. */
    const std::string& getAuthority() const { return authority; }
    /** The path, beginning with "/". */
    const std::string& getPath() const { return path; }

private:
    std::string scheme;
    std::string authority;
    std::string path;
};
