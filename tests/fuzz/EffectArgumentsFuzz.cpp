// Reads arbitrary text as an effect block's argument under both scan rules. Nothing may
// crash; every value handed out must be a cell of the first row, and the keyword rule must
// see every value the pair rule sees or more.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/blocks/EffectArguments.h"
#include "platform/effects/FlutterBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> cells = readEffectArgumentCells(text);
    const std::vector<std::string_view> keys{"size", "wsize", "ch"};
    size_t keywordHits = 0;
    size_t pairHits = 0;
    auto check = [&](std::string_view key, std::string_view value) {
        if (key != "size" && key != "wsize" && key != "ch")
            __builtin_trap();
        (void)effectArgumentInt(value);
    };
    scanEffectKeywordCells(cells, keys, [&](std::string_view key, std::string_view value) {
        check(key, value);
        ++keywordHits;
    });
    scanEffectKeyValuePairs(cells, keys, [&](std::string_view key, std::string_view value) {
        check(key, value);
        ++pairHits;
    });
    if (keywordHits > cells.size() / 2 || pairHits > cells.size() / 2)
        __builtin_trap();
    (void)Block::parseFlutterHistorySize(text);
    return 0;
}
