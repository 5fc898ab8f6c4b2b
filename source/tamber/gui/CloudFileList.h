#pragma once
// The cloud-text endpoint's folder list: its answer is CSV, one file a row
// (revision, name), and the window hands it to the GUI script as the text of
// a Lua table, { { [[name]], revision}, ... }, that the script loads.

#include <cstdint>
#include <string>
#include <vector>

/** One listed file. */
struct cCloudFileEntry
{
    std::string name;
    int32_t revision = 0;
};

/** The rows of a list answer, in order: the first cell read as atoi reads it (saturated to int32, 0 when the
    rows have no cell), the second the name (empty when the rows have one cell). The text ends at its first 0. */
std::vector<cCloudFileEntry> parseCloudFileList(const std::string& answer);

/** The Lua table text of rows: "{  ", per row "{ " name ", " revision "}, ", then " }". */
std::string cloudFileListLuaText(const std::vector<cCloudFileEntry>& rows);

/** A Lua literal that reads back as text: long brackets of the lowest level that text cannot close early (level 1
    at least when text holds "[["; a line break doubled after the opening one when text begins with one), a quoted
    string when text holds a CR, which long brackets turn into LF. */
std::string luaTextLiteral(const std::string& text);

/** The leading decimal integer of text as atoi reads it (C-locale space, a sign, digits), saturated to int32. */
int32_t leadingInt32(const char* text) noexcept;
