#pragma once
// What became of one request to the usage collector, as the emitter judges
// it: sent (the collector took it, or it was too large ever to be taken) or
// to be tried again.

#include <list>

class HttpRequestResult
{
public:
    /** A result: oversize counts as sent (response 200); else a non-zero internal error is a failure with response
        -1; else the request succeeded when response is 200. rowIds are the event-store rows it carried. */
    HttpRequestResult(int internalError, int response, std::list<int> rowIds, bool oversize);

    /** True when the rows it carried are done with (sent, or dropped as too large). */
    bool isSuccess() const { return responseCode == 200; }
    /** 200 for success; -1 for a transfer error; else the collector's answer code (0 for an answer other than
        "ok"). */
    int getResponseCode() const { return responseCode; }
    /** libcurl's code of a failed transfer, 1 when no transfer could be made, 0 otherwise. */
    int getInternalError() const { return internalError; }
    /** The event-store rows the request carried. */
    const std::list<int>& getRowIds() const { return rowIds; }
    /** True when the request held one event too large for any request. */
    bool isOversize() const { return oversize; }

private:
    int internalError;
    int responseCode;
    std::list<int> rowIds;
    bool oversize;
};
