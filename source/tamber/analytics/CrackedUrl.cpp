/*
 * Joins an address from its parts, adjusting only the path.
 */
#include "tamber/analytics/CrackedUrl.h"

#include <utility>

CrackedUrl::CrackedUrl(std::string schemeIn, std::string authorityIn, std::string pathIn)
    : scheme(std::move(schemeIn)), authority(std::move(authorityIn)), path(std::move(pathIn))
{
    // "a/b" becomes "/a/b"; testing for empty first protects path[0].
    if (path.empty() || path[0] != '/')
        path.insert(path.begin(), '/');
}

std::string CrackedUrl::getUrl() const
{
    return scheme + "://" + authority + path;
}
