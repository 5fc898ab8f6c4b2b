/*
 * Fills a model store with parameter objects, from CSV text or from three fixed entries, and reads
 * and writes the attributes attached to them. createStore picks the source and passes the text to
 * fillStoreFromParamTable, which works in two passes: each row makes an object with its
 * attributes, and then each set column makes an object holding the ids gathered from the rows. The
 * attribute helpers are free functions that take the store as an argument, and the class methods
 * at the end forward to them.
 */
#include "tamber/globals/TamberGlobalsParams.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/model/ModelSets.h"
#include "tamber/globals/TamberGlobalsServices.h"
#include "utilities/CSVParser.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

// What a row's type cell selects: String makes a string object, and the other three make float
// objects told apart by their "Type" attribute.
enum class eParamKind
{
    Float,
    String,
    Bool,
    // Also the result of an empty cell or a table without a "Type" column.
    Other,
};


// The first column titled title, or -1.
int findColumn(const cCSVParser& table, const char* title)
{
    // Needs at least one row; the caller returns on an empty table before searching for titles.
    const auto& header = table.rows[0];
    for (size_t column = 0; column < header.size(); ++column)
        if (std::strcmp(header[column].data(), title) == 0)
            return static_cast<int>(column);
    return -1;
}

// Reads a column that may be absent (-1) as empty text, so optional columns need no separate
// branch: a missing "Default" gives 0.0 or an empty string.
const char* cellOf(const cCSVParser& table, size_t row, int column)
{
    return column >= 0 ? table.getCell(row, static_cast<size_t>(column)) : "";
}

} // namespace

void setModelFloatAttribute(const Model::pStore& store, int32_t id, const char* attribute, float value)
{
    store->setFloat(Model::findOrCreateAttribute(store, id, attribute, true, Model::kTypeFloat), value);
}

void setModelStringAttribute(const Model::pStore& store, int32_t id, const char* attribute, const char* text)
{
    // Checked before the lookup, so a null text throws without leaving a newly created, unset
    // attribute behind.
    if (text == nullptr)
        TRACED_THROW(std::invalid_argument(std::string("setModelString: null text for attribute ") + attribute));
    store->setString(Model::findOrCreateAttribute(store, id, attribute, true, Model::kTypeString), text, -1);
}

float getModelFloatAttribute(const Model::pStore& store, int32_t id, const char* attribute, float defaultValue)
{
    // Passing false keeps a read from creating the attribute; a negative id means there is none.
    const int attributeId = Model::findOrCreateAttribute(store, id, attribute, false, Model::kTypeFloat);
    return attributeId >= 0 ? store->getFloat(attributeId) : defaultValue;
}

std::string& getModelStringAttribute(const Model::pStore& store, int32_t id, const char* attribute, std::string& out,
                                     const char* defaultValue)
{
    const int attributeId = Model::findOrCreateAttribute(store, id, attribute, false, Model::kTypeString);
    if (attributeId >= 0)
        store->getString(attributeId, out);
    else
        out = defaultValue != nullptr ? defaultValue : "";
    return out;
}

void fillStoreWithBuiltInParams(const Model::pStore& store)
{
    // Null with length 0 is the same empty content that a set column without members gets below.
    store->setString(store->create("Set_State", Model::kTypeString), nullptr, 0);
    store->setFloat(store->create("PlugWidth", Model::kTypeFloat), 640.0f);
    store->setFloat(store->create("PlugHeight", Model::kTypeFloat), 480.0f);
}

void fillStoreFromParamTable(const Model::pStore& store, const char* text, size_t length)
{
    if (text == nullptr || length == 0)
        return;
    // Cuts the text at an embedded zero: "ab", a zero byte and "cd" with length 5 are read as
    // length 2.
    const void* zero = std::memchr(text, 0, length);
    if (zero != nullptr)
        length = static_cast<size_t>(static_cast<const char*>(zero) - text);
    // Editors that save "UTF-8 with BOM" put three bytes before the first title.
    static const char kByteOrderMark[] = "\xEF\xBB\xBF";
    // Left in place, the mark would become part of the first title, and a leading "SymbolName"
    // would not match.
    if (length >= 3 && std::memcmp(text, kByteOrderMark, 3) == 0)
    {
        text += 3;
        length -= 3;
    }
    // The parser takes an int length, so a larger size would not survive the cast below.
    if (length > static_cast<size_t>(INT32_MAX))
        TRACED_THROW(std::length_error("Params.csv: table too large"));
    const cCSVParser table(text, static_cast<int>(length), ',', '"', '\r', '\n');
    if (table.rows.empty())
        return;

    const int nameColumn = findColumn(table, "SymbolName");
    if (nameColumn < 0)
    {
        // Without names every row would define the one nameless object: the table is refused, and said so.
        std::string header;
        for (const auto& field : table.rows[0])
            header += (header.empty() ? "" : ",") + std::string(field.data());
        trace("Params.csv: the header has no \"SymbolName\" column, so the table defines no parameters (header: "
              "\"%s\"; columns are separated by \",\")",
              header.c_str());
        return;
    }
    const int defaultColumn = findColumn(table, "Default");
    const int typeColumn = findColumn(table, "Type");
    const int styleColumn = findColumn(table, "HostTextStyle");
    const size_t columns = table.rows[0].size();
    // Indexed by table column, so members[column] belongs to the title in rows[0][column]; entries
    // for non-set columns stay empty.
    std::vector<std::vector<int32_t>> members(columns);
    std::vector<bool> isSet(columns, false);
    // Starts at the fourth column: a set title in the first three is not treated as a set.
    for (size_t column = 3; column < columns; ++column)
        isSet[column] = std::strncmp(table.rows[0][column].data(), Model::kSetPrefix, 4) == 0;

    for (size_t row = 1; row < table.rows.size(); ++row)
    {
        const char* type = cellOf(table, row, typeColumn);
        const eParamKind kind = std::strcmp(type, "float") == 0    ? eParamKind::Float
                                : std::strcmp(type, "string") == 0 ? eParamKind::String
                                : std::strcmp(type, "bool") == 0   ? eParamKind::Bool
                                                                   : eParamKind::Other;
        // The object comes first because its attributes are found or created through its id.
        const int id = store->create(cellOf(table, row, nameColumn),
                                     kind == eParamKind::String ? Model::kTypeString : Model::kTypeFloat);
        if (kind == eParamKind::String)
        {
            const char* value = cellOf(table, row, defaultColumn);
            // Written even when empty, unlike the float default below.
            setModelStringAttribute(store, id, "Default", value);
            store->setString(id, value, -1);
            setModelFloatAttribute(store, id, "Type", 1.0f);
        }
        else
        {
            const auto value = static_cast<float>(parseLeadingDoubleC(cellOf(table, row, defaultColumn)));
            // Tested after narrowing to float: a default of 1e-50 becomes 0.0f and gets no
            // attribute.
            if (value != 0.0f) // NaN counts as not 0.0
                setModelFloatAttribute(store, id, "Default", value);
            store->setFloat(id, value);
            // A "float" row gets no "Type" attribute, so the absence of one marks that kind.
            if (kind != eParamKind::Float)
                setModelFloatAttribute(store, id, "Type", kind == eParamKind::Bool ? 2.0f : 3.0f);
        }
        if (styleColumn >= 0 && *cellOf(table, row, styleColumn) != '\0')
            setModelStringAttribute(store, id, "HostTextStyle", cellOf(table, row, styleColumn));
        for (size_t column = 3; column < columns; ++column)
            if (isSet[column] && *table.getCell(row, column) != '\0')
                members[column].push_back(id);
    }

    // Runs after the row loop because the member lists are complete only then.
    for (size_t column = 3; column < columns; ++column)
    {
        if (!isSet[column])
            continue;
        const int setId = store->create(table.rows[0][column].data(), Model::kTypeString);
        const auto& ids = members[column];
        // The ids are stored as raw bytes, three members taking 12. The length must be explicit,
        // since small ids contain zero bytes that would end a C string.
        store->setString(setId, ids.empty() ? nullptr : reinterpret_cast<const char*>(ids.data()),
                         static_cast<int>(ids.size() * sizeof(int32_t)));
    }
}

Model::pStore cTamberGlobals::createStore(int32_t maxObjects)
{
    Model::pStore store = Model::createStore(maxObjects);
    // The built-in table depends on the file being absent, not on its content: an empty
    // "Params.csv" adds nothing to the store.
    if (!resourceExists("app", "Params.csv", true))
    {
        fillStoreWithBuiltInParams(store);
        return store;
    }
    std::string text;
    getTextResource("app", "Params.csv", true, text, false);
    fillStoreFromParamTable(store, text.data(), text.size());
    return store;
}

void cTamberGlobals::setModelFloat(const Model::pStore& store, int32_t id, const char* attribute, float value)
{
    setModelFloatAttribute(store, id, attribute, value);
}

void cTamberGlobals::setModelString(const Model::pStore& store, int32_t id, const char* attribute, const char* text)
{
    setModelStringAttribute(store, id, attribute, text);
}

float cTamberGlobals::getModelFloat(const Model::pStore& store, int32_t id, const char* attribute, float defaultValue)
{
    return getModelFloatAttribute(store, id, attribute, defaultValue);
}

std::string& cTamberGlobals::getModelString(const Model::pStore& store, int32_t id, const char* attribute,
                                            std::string& out, const char* defaultValue)
{
    return getModelStringAttribute(store, id, attribute, out, defaultValue);
}
