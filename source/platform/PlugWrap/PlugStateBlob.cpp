#include "platform/PlugWrap/PlugStateBlob.h"

#include <algorithm>
#include <cstring>

#include "utilities/Alerts.h"
#include "utilities/Trace.h"

namespace PlugWrap
{

namespace
{
constexpr uint8_t kMagic[4] = {'T', 'A', 'M', 'B'};
// Smallest blob worth reading: the magic plus one empty key and one empty value.
constexpr size_t kMinimumBlobSize = 6;

void appendText(const std::string& text, std::vector<uint8_t>& out)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

cStateBlobReading refuse(std::string refusal)
{
    cStateBlobReading reading;
    reading.refusal = std::move(refusal);
    return reading;
}

/** The count a "#EntryCount" value gives: plain decimal digits only, else -1 (no count can be trusted). */
long long parseEntryCount(const std::string& text)
{
    if (text.empty() || text.size() > 18)
        return -1;
    long long count = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return -1;
        count = count * 10 + (c - '0');
    }
    return count;
}
} // namespace

void writeStateBlob(const tPlugState& state, std::vector<uint8_t>& out)
{
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    appendText(kStateBlobEntryCountKey, out);
    appendText(std::to_string(state.size()), out);
    for (const auto& [key, value] : state)
    {
        appendText(key, out);
        appendText(value, out);
    }
}

cStateBlobReading readStateBlob(std::span<const uint8_t> blob)
{
    if (blob.size() < kMinimumBlobSize)
        return refuse("setStateInformation Failed, to small");
    if (!std::equal(std::begin(kMagic), std::end(kMagic), blob.begin()))
        return refuse("setStateInformation Failed, not magic TAMB");

    cStateBlobReading reading;
    std::string key;
    size_t textCount = 0;
    long long declaredPairs = -1; // -1: a blob written before the count was kept
    long long pairsRead = 0;
    auto cursor = blob.begin() + sizeof kMagic;
    // A well-formed blob ends with the terminator of its last text: anything after it is a blob
    // cut short (or damaged), whose remaining members must not replace the user's settings.
    if (blob.back() != 0)
    {
        const auto texts = blob.subspan(sizeof kMagic);
        const auto tail = std::find(texts.rbegin(), texts.rend(), uint8_t{0}) - texts.rbegin();
        return refuse("setStateInformation Failed, unterminated tail of " + std::to_string(tail) + " bytes");
    }
    for (auto end = std::find(cursor, blob.end(), uint8_t{0}); end != blob.end();
         cursor = end + 1, end = std::find(cursor, blob.end(), uint8_t{0}))
    {
        std::string text(cursor, end);
        if (textCount % 2 == 0)
            key = std::move(text);
        else if (textCount == 1 && key == kStateBlobEntryCountKey)
        {
            declaredPairs = parseEntryCount(text);
            if (declaredPairs < 0)
                return refuse("setStateInformation Failed, bad entry count: " + text);
        }
        else
        {
            reading.state[key] = std::move(text);
            ++pairsRead;
        }
        ++textCount;
    }

    if (textCount % 2 != 0)
        return refuse("setStateInformation Failed, odd ending, count = " + std::to_string(textCount) +
                      ", missing value: " + key);
    if (declaredPairs >= 0 && pairsRead != declaredPairs)
        return refuse("setStateInformation Failed, cut short: " + std::to_string(pairsRead) + " of " +
                      std::to_string(declaredPairs) + " entries");
    reading.accepted = true;
    return reading;
}

void saveStateBlob(iPlug* plug, std::vector<uint8_t>& out)
{
    if (plug == nullptr)
        return;
    tPlugState state;
    plug->getState(state);
    writeStateBlob(state, out);
}

bool restoreStateBlob(iPlug* plug, const void* data, int size)
{
    if (plug == nullptr)
        return false;
    // A negative size or missing data is no blob at all: treat it like one that is too small.
    const size_t byteCount = (data != nullptr && size > 0) ? static_cast<size_t>(size) : 0;
    cStateBlobReading reading = readStateBlob({static_cast<const uint8_t*>(data), byteCount});
    if (!reading.accepted)
    {
        // The current state stays; the user learns why the project's settings did not come back.
        showAlert(reading.refusal + " (the current settings are kept)");
        return false;
    }
    plug->setState(reading.state);
    return true;
}

} // namespace PlugWrap
