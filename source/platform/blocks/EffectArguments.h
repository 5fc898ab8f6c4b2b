#pragma once
// The argument texts of effect, MIDI, noise and recorder blocks: the cells of
// the first comma-separated row (quotes as in every CSV text of the product),
// scanned by one of two rules.
//
// Keyword cells (flutter, wobbler, degrader, transient trigger, audio
// recorder): a cell that is a known keyword takes the next cell as its value;
// any other cell is skipped on its own. Key/value pairs (noise FX, noise):
// cells go in pairs, and an unknown key skips its value too. So
// "foo,wsize,10" gives "wsize" the value 10 under the first rule and nothing
// under the second.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

/** The cells of the first row of text. */
std::vector<std::string> readEffectArgumentCells(std::string_view text);

/** Calls onValue(keyword, value) for each cell in keywords that has a following cell; keyword and value are consumed. */
void scanEffectKeywordCells(const std::vector<std::string>& cells, const std::vector<std::string_view>& keywords,
                            const std::function<void(std::string_view keyword, std::string_view value)>& onValue);

/** Calls onValue(key, value) for every complete pair of cells whose key is in keys. */
void scanEffectKeyValuePairs(const std::vector<std::string>& cells, const std::vector<std::string_view>& keys,
                             const std::function<void(std::string_view key, std::string_view value)>& onValue);

/** The leading integer of a cell as atoi reads it (optional blanks and sign, then digits), limited to int32; 0 without digits. */
int32_t effectArgumentInt(std::string_view cell);
