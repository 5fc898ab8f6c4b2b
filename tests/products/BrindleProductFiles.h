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

/** Copies every regular file of source into folder (made when missing), replacing files of the same name. */
inline void copyBrindleFiles(const std::filesystem::path& source, const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(source))
        if (entry.is_regular_file())
            std::filesystem::copy_file(entry.path(), folder / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
}

#ifdef TAMBER_BRINDLE_ART_DIR
/** The path of a file the build drew for the product (art and font, cmake/BrindleArt.cmake). */
inline std::filesystem::path brindleArtPath(const std::string& name)
{
    return std::filesystem::path(TAMBER_BRINDLE_ART_DIR) / name;
}
#endif

/** Copies every file of products/brindle/ into folder (made when missing), with the art and font the build drew
    where the build defines their folder, as a bundle holds them: a copy of the product data that a test may
    break. */
inline void copyBrindleProduct(const std::filesystem::path& folder)
{
    copyBrindleFiles(std::filesystem::path(TAMBER_SOURCE_DIR) / "products" / "brindle", folder);
#ifdef TAMBER_BRINDLE_ART_DIR
    copyBrindleFiles(TAMBER_BRINDLE_ART_DIR, folder);
#endif
}
