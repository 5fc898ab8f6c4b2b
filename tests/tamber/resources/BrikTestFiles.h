#pragma once
// Helpers of the Brik tests: byte files on disk opened as pack streams, and
// a check of an exception's type and exact text.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../utilities/TempFolder.h"
#include "tamber/resources/BrikStreams.h"
#include "utilities/OrboFiles.h"
#include "utilities/Unicode.h"

/** A file of given bytes in a fresh folder, opened read-only with a file stream over it. */
class cBrikTestFile
{
public:
    explicit cBrikTestFile(const std::vector<uint8_t>& bytes, const std::string& name = "test.brik")
        : path(utf8ToWString((folder / name).c_str()))
    {
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        file = std::make_unique<OrboFiles::ReadOnlyFile>(path, false);
        stream = std::make_unique<cBrikFileInputStream>(path, file.get());
    }

    cTempFolder folder;
    OrboFiles::Path path;
    std::unique_ptr<OrboFiles::ReadOnlyFile> file;
    std::unique_ptr<cBrikFileInputStream> stream;
};

/** Expects action to throw tException (exactly that type or a subclass) whose what() is message. */
template <typename tException>
void expectBrikError(const std::function<void()>& action, const std::string& message)
{
    try
    {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    }
    catch (const tException& e)
    {
        EXPECT_EQ(message, e.what());
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "wrong exception type, text: " << e.what() << ", expected: " << message;
    }
}

/** Bytes of a text. */
inline std::vector<uint8_t> brikBytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}
