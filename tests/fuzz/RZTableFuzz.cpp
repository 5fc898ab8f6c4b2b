// Fuzz target for the tab-table reader: any bytes must parse, the table must
// stay addressable through its own counts, and every typed reader must answer
// (a value, the default or its format exception) at every cell and just
// beyond the last one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utilities/Exceptions.h"
#include "utilities/RZTable.h"

namespace
{
template <typename tRead>
void expectValueOrFormatError(tRead read)
{
    try
    {
        read();
    }
    catch (const xRZFormatException&)
    {
    }
}

void readEveryCell(const cRZTable& table)
{
    for (int32_t row = -1; row <= table.getNumRows(); ++row)
    {
        const int32_t columns = row >= 0 && row < table.getNumRows() ? table.getNumColumns(row) : 1;
        if (columns < 0)
            std::abort();
        for (int32_t column = -1; column <= columns; ++column)
        {
            const bool exists = table.hasCell(row, column);
            if (exists != (row >= 0 && row < table.getNumRows() && column >= 0 && column < columns))
                std::abort();
            const std::string text = table.getString(row, column, "");
            if (text.find_first_of(std::string("\t\r\n\x1A\0", 5)) != std::string::npos)
                std::abort();
            (void)table.getInt(row, column, 0);
            (void)table.getDouble(row, column, 0.0);
            // The throwing readers only on a few cells: each throw writes a stack trace.
            if ((row == 0 && column <= 2) || (row == table.getNumRows() - 1 && column == 0))
            {
                expectValueOrFormatError([&] { (void)table.getStringOrThrow(row, column, "string"); });
                expectValueOrFormatError([&] { (void)table.getIntOrThrow(row, column, "int"); });
                expectValueOrFormatError([&] { (void)table.getDoubleOrThrow(row, column, "double"); });
            }
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    cRZTable table(0, 0);
    cRZTable::parse(text, table);
    // Never more rows than line ends plus one.
    if (static_cast<size_t>(table.getNumRows()) > size + 1)
        std::abort();
    readEveryCell(table);

    // Parsing again appends exactly as many rows again.
    const int32_t once = table.getNumRows();
    cRZTable::parse(text, table);
    if (table.getNumRows() != 2 * once)
        std::abort();
    return 0;
}
