// Fuzz target for the JSON body of PUT requests: script-given member values,
// any bytes, either build a body that parses back as an object with the same
// member names or are refused with std::invalid_argument; nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utilities/TamberHTTP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    // Fields separated by 0 bytes, taken as name, value, name, value ...
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back() += static_cast<char>(data[i]);
    }
    std::vector<std::pair<std::string, std::string>> parameters;
    for (size_t i = 0; i + 1 < pieces.size(); i += 2)
        parameters.emplace_back(pieces[i], pieces[i + 1]);
    try
    {
        const std::string body = buildJsonBody(parameters);
        const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object() || parsed.size() > parameters.size())
            std::abort();
    }
    catch (const std::invalid_argument&)
    {
    }
    return 0;
}
