#pragma once
// Brindle's product data files (products/brindle/) read from the source tree,
// for the tests and benchmarks that run the product as it ships.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

/** The text of products/brindle/<name>; throws std::runtime_error when it cannot be read. */
inline std::string readBrindleProductFile(const std::string& name)
{
    const std::string path = std::string(TAMBER_SOURCE_DIR) + "/products/brindle/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
