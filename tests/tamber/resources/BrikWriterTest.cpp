/*
 * Checks the pack writer's output byte for byte. The first test rebuilds layered blocks by hand
 * and compares them with the encoder, the second feeds names and layer descriptors the writer must
 * refuse, and the last builds a pack from a file on disk and compares the written pack with the
 * writer's in-memory bytes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "BrikTestFiles.h"
#include "tamber/resources/BrikWriter.h"
#include "utilities/CRC32.h"

TEST(BrikWriterTest, LayeredBlockBytesFollowTheDescriptorOutsideIn)
{
    const auto data = brikBytes("123456789");
    // The CRC-32 check value of "123456789" is 0xCBF43926.
    EXPECT_EQ((std::vector<uint8_t>{'C', 0, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x26, 0x39, 0xF4, 0xCB}),
              encodeBrikLayeredBlock("C", data));
    EXPECT_EQ((std::vector<uint8_t>{0, '1', '2', '3', '4', '5', '6', '7', '8', '9'}), encodeBrikLayeredBlock("", data));

    // "xC": scrambled first, the CRC frame laid over the scrambled bytes.
    std::vector<uint8_t> scrambled = data;
    // The same seed starts the sequence for the block; the state advances before it is used, and
    // its top byte is XORed in.
    uint32_t state = kBrikScrambleSeed;
    for (auto& byte : scrambled)
    {
        state = state * kBrikScrambleMultiplier + kBrikScrambleIncrement;
        byte ^= static_cast<uint8_t>(state >> 24);
    }
    std::vector<uint8_t> expected{'x', 'C', 0};
    expected.insert(expected.end(), scrambled.begin(), scrambled.end());
    // The frame checksum covers the scrambled bytes, not the plain ones, and is stored low byte
    // first, as 0xCBF43926 shows above.
    appendBrikUInt32(expected, crc32(scrambled.data(), scrambled.data() + scrambled.size(), 0));
    EXPECT_EQ(expected, encodeBrikLayeredBlock("xC", data));
}

TEST(BrikWriterTest, RefusesWhatNoReaderCouldUse)
{
    cBrikPackWriter writer;
    writer.addFile(L"Boot.lua", brikBytes("x"), "");
    writer.addFolder(L"sub");
    // BOOT.LUA and SUB clash with the entries added above because names are compared ignoring
    // case, across files and folders alike. The last name is one character too long.
    for (const std::wstring& bad : std::vector<std::wstring>{L"", L".", L"..", L"a/b", L"BOOT.LUA", L"SUB", std::wstring(kBrikMaxNameLength + 1, L'n')})
        EXPECT_THROW(writer.addFile(bad, brikBytes("x"), ""), std::invalid_argument);
    EXPECT_THROW(writer.addFolder(L"boot.lua"), std::invalid_argument);
    // The long descriptor repeats a valid layer letter, so only its count can be the reason for
    // refusal.
    for (const std::string& layers : std::vector<std::string>{"q", "C ", std::string(kBrikMaxLayers + 1, 'x')})
        EXPECT_THROW(writer.addFile(L"f", brikBytes("x"), layers), std::invalid_argument);
    EXPECT_THROW(cBrikPackWriter("CX"), std::invalid_argument);
}

TEST(BrikWriterTest, WritesThePackFileFromSourceFiles)
{
    cTempFolder folder;
    std::ofstream(folder / "source.txt") << "from disk";
    cBrikPackWriter writer("x");
    writer.addFile(L"copy.txt", OrboFiles::Path(utf8ToWString((folder / "source.txt").c_str())), "c", 123);
    const OrboFiles::Path target(utf8ToWString((folder / "out.brik").c_str()));
    writer.writeFile(target);
    std::vector<uint8_t> written(static_cast<size_t>(target.getInfo().dataSize));
    OrboFiles::ReadOnlyFile(target, false).read(0, static_cast<int32_t>(written.size()), written.data());
    EXPECT_EQ(writer.toBytes(), written);
}
