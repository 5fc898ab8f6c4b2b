#pragma once
// Brindle's product data files (products/brindle/) read from the source tree,
// for the tests and benchmarks that run the product as it ships.

#include <filesystem>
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

/** Copies every file of products/brindle/ into folder (made when missing): a copy of the product data that a
    test may break. */
inline void copyBrindleProduct(const std::filesystem::path& folder)
{
    const std::filesystem::path source = std::filesystem::path(TAMBER_SOURCE_DIR) / "products" / "brindle";
    std::filesystem::create_directories(folder);
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(source))
        if (entry.is_regular_file())
            std::filesystem::copy_file(entry.path(), folder / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
}
