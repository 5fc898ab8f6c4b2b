#pragma once
// A MIDI file as an independent program reads it: Debian's midicsv turns the
// bytes into its CSV text, one event a line.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

/** midicsv's text of the file bytes (written under the test's temporary folder as name); empty when it fails. */
inline std::string midicsvText(const std::vector<uint8_t>& bytes, const std::string& name)
{
    const std::string path = testing::TempDir() + name;
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string csvPath = path + ".csv";
    if (std::system(("midicsv '" + path + "' > '" + csvPath + "'").c_str()) != 0)
        return {};
    std::ifstream csv(csvPath);
    std::stringstream all;
    all << csv.rdbuf();
    std::remove(path.c_str());
    std::remove(csvPath.c_str());
    return all.str();
}
