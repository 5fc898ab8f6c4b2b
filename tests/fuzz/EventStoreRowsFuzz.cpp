// Fuzz target for event-store rows read back into requests: any row texts
// become POST bodies and GET queries that carry every readable row exactly
// once, set the unreadable ones aside, stay within the byte limit unless
// flagged oversize, and parse as the protocol's envelope; nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tamber/analytics/TrackerProtocol.h"

namespace
{

void checkCarried(const std::vector<cStoredEvent>& rows, const cCollectorBatches& batches)
{
    std::multiset<int> seen(batches.unreadableRows.begin(), batches.unreadableRows.end());
    for (const cCollectorRequest& request : batches.requests)
        seen.insert(request.rowIds.begin(), request.rowIds.end());
    std::multiset<int> expected;
    for (const cStoredEvent& row : rows)
        expected.insert(row.id);
    if (seen != expected)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // First byte: the byte limit; the rest: rows separated by line feeds.
    const size_t limit = 64 + size_t(data[0]) * 16;
    std::vector<cStoredEvent> rows;
    std::string text;
    for (size_t i = 1; i <= size; ++i)
    {
        if (i == size || data[i] == '\n')
        {
            rows.push_back(cStoredEvent{static_cast<int>(rows.size()) + 1, text});
            text.clear();
        }
        else
            text += static_cast<char>(data[i]);
    }

    const cCollectorBatches post = makePostRequests(rows, limit, 1700000000000);
    checkCarried(rows, post);
    for (const cCollectorRequest& request : post.requests)
    {
        if (request.rowIds.empty() || (request.oversize ? request.rowIds.size() != 1 : request.content.size() > limit))
            std::abort();
        const nlohmann::ordered_json body = nlohmann::ordered_json::parse(request.content, nullptr, false);
        if (body.is_discarded() || body["schema"] != kPayloadDataSchema || body["data"].size() != request.rowIds.size())
            std::abort();
    }

    const cCollectorBatches get = makeGetRequests(rows, limit, 1700000000000);
    checkCarried(rows, get);
    for (const cCollectorRequest& request : get.requests)
        if (request.oversize != (request.content.size() > limit))
            std::abort();
    return 0;
}
