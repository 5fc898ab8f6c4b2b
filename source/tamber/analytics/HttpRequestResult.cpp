/*
 * Settles the response code once, at construction: oversize outranks an internal error, which
 * outranks the collector's own answer.
 */
#include "tamber/analytics/HttpRequestResult.h"

#include <utility>

HttpRequestResult::HttpRequestResult(int internalErrorIn, int response, std::list<int> rowIdsIn, bool oversizeIn)
    : internalError(internalErrorIn), rowIds(std::move(rowIdsIn)), oversize(oversizeIn)
{
    if (oversize)
        responseCode = 200;
    else if (internalError != 0)
        responseCode = -1;
    else
        responseCode = response;
}
