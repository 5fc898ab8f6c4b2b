#pragma once
// A MIDI file as an independent program reads it: Debian's midicsv turns the
// bytes into its CSV text, one event a line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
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

/** The bytes csvmidi (the same package's writer) makes of a CSV text under tests/data/midi; empty when it fails. */
inline std::vector<uint8_t> csvmidiBytes(const std::string& csvName)
{
    const std::string in = std::string(TAMBER_TEST_DATA_DIR) + "/midi/" + csvName;
    const std::string out = testing::TempDir() + csvName + ".mid";
    if (std::system(("csvmidi -z '" + in + "' '" + out + "'").c_str()) != 0)
        return {};
    std::ifstream file(out, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(out.c_str());
    return bytes;
}

/** The tempo changes of a midicsv text over all tracks, (tick, microseconds per quarter note) in tick order. */
inline std::vector<std::pair<uint64_t, uint32_t>> midicsvTempos(const std::string& csv)
{
    std::vector<std::pair<uint64_t, uint32_t>> tempos;
    std::istringstream lines(csv);
    std::string line;
    while (std::getline(lines, line))
    {
        unsigned track = 0;
        unsigned long long tick = 0;
        unsigned long value = 0;
        if (std::sscanf(line.c_str(), "%u, %llu, Tempo, %lu", &track, &tick, &value) == 3)
            tempos.emplace_back(tick, static_cast<uint32_t>(value));
    }
    std::stable_sort(tempos.begin(), tempos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return tempos;
}
