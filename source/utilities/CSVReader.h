#pragma once
// The one CSV row reader every comma-separated text of the product goes
// through (block arguments, "Params.csv", "user.csv", MIDI maps, the beat
// database ...), over byte text and over 32-bit wide text.
//
// Rules: a field that starts with the quote runs to the next quote that is not
// doubled ("" inside stands for one quote; separators and line ends inside
// belong to the field; without a closing quote it takes the rest); bytes after
// the closing quote up to the next separator or line end are dropped. Any other
// field runs to the next separator or line-end character. Either line-end
// character ends a row, and one more line-end character right after it is
// consumed with it (so a single blank line is swallowed). After every row all
// rows have the same number of fields: shorter rows are padded with empty
// fields, and the irregular flag is set when counts differed. Padding is
// bounded by the text: a row that would make the table hold far more fields
// than the text has characters (a short text of one-field rows and one very
// wide row would otherwise take gigabytes) is left out and counted, and the
// table is marked irregular.

#include <cstddef>
#include <cstdint>
#include <vector>

/** Rows of fields appended to by the row reader; each field ends in a 0 character. */
template <typename tChar>
struct tCSVTable
{
    /** Rows, each a list of fields; a field holds its characters followed by one 0. */
    std::vector<std::vector<std::vector<tChar>>> rows;
    /** 1 once a row's field count differed from the first row's, else 0. */
    int32_t irregular = 0;
    /** Characters the row reader has read into this table (what bounds its padding). */
    size_t characters = 0;
    /** Rows left out because padding would have made the table far larger than its text. */
    int32_t droppedRows = 0;
};

/** Fields a table may hold per character of its text, and at least, before the rows that pad it are left out. A
    table without padding holds at most one field per character (each field takes a separator or a line end). */
inline constexpr size_t kCSVFieldsPerCharacter = 8;
inline constexpr size_t kCSVMinFieldLimit = 65536;

/** Table of byte fields (readable as C strings). */
using cCSVTable = tCSVTable<char>;
/** Table of wide-character fields. */
using cCSVTableWide = tCSVTable<wchar_t>;

/** Reads one row at data into table; returns the characters consumed (past the row's line end). */
int32_t readCSVRow(cCSVTable& table, const char* data, int32_t length, char separator, char quote,
                   char lineEnd, char secondLineEnd);
/** Reads one field at data into field (0-terminated); returns where the field's text stopped (a closing quote stays unconsumed). */
int32_t readCSVField(std::vector<char>& field, const char* data, int32_t remaining, char separator, char quote,
                     char lineEnd, char secondLineEnd);

/** readCSVRow over 32-bit wide characters; lengths and the result count characters. */
int32_t readCSVRowWide(cCSVTableWide& table, const wchar_t* data, int32_t length, wchar_t separator, wchar_t quote,
                       wchar_t lineEnd, wchar_t secondLineEnd);
/** readCSVField over 32-bit wide characters. */
int32_t readCSVFieldWide(std::vector<wchar_t>& field, const wchar_t* data, int32_t remaining, wchar_t separator,
                         wchar_t quote, wchar_t lineEnd, wchar_t secondLineEnd);
