/*
 * Recognises which wrapper a saved plug-in state is in, pulls the inner blob out of it, and puts
 * another blob into an existing wrapper. Detection works on the bytes alone, and both extraction
 * and rewrapping start with it, so their cases rely on what it has just established, such as a
 * complete VST2 header or a present component element. Nothing is kept between calls: the helpers
 * parse the state again each time they are asked. An unrecognised state, or base64 that does not
 * decode, gives an empty result rather than an error.
 */
#include "StateEnvelope.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace RenderHost
{

namespace
{
constexpr char kBlobMagic[] = "TAMB";
constexpr char kVst2Magic[] = "CcnK";
// A VST2 bank's fields before its chunk ("FBCh"), and a program's ("FPCh"); the chunk's size is
// the big-endian word just before the chunk.
constexpr size_t kVst2BankHeader = 160;
constexpr size_t kVst2ProgramHeader = 60;
// What precedes the base64 blob in the Turtle JUCE's LV2 client and host write.
constexpr char kLv2StateString[] = ":StateString> \"";
constexpr char kVst3StateTag[] = "VST3PluginState";
constexpr char kVst3ComponentTag[] = "IComponent";

// Clamps to the block: a start at or past the end gives an empty string, and a count that is too
// large, npos included, gives just the bytes left.
std::string bytes(const juce::MemoryBlock& block, size_t from = 0, size_t count = std::string::npos)
{
    if (from >= block.getSize())
        return {};
    return std::string(static_cast<const char*>(block.getData()) + from, std::min(count, block.getSize() - from));
}

bool startsWith(const juce::MemoryBlock& block, const char* magic, size_t at = 0)
{
    const size_t length = std::strlen(magic);
    return block.getSize() >= at + length && std::memcmp(static_cast<const char*>(block.getData()) + at, magic, length) == 0;
}

// Does no bounds check, so the caller must ensure that four bytes exist at the offset.
uint32_t readBigEndian(const juce::MemoryBlock& block, size_t at)
{
    const auto* data = static_cast<const uint8_t*>(block.getData()) + at;
    return uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | uint32_t(data[3]);
}

void writeBigEndian(juce::MemoryBlock& block, size_t at, uint32_t value)
{
    auto* data = static_cast<uint8_t*>(block.getData()) + at;
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The fields before a VST2 state's chunk; 0 when the state is no chunk of a bank or a program.
size_t vst2Header(const juce::MemoryBlock& state)
{
    if (!startsWith(state, kVst2Magic))
        return 0;
    const size_t header = startsWith(state, "FBCh", 8) ? kVst2BankHeader
                          : startsWith(state, "FPCh", 8) ? kVst2ProgramHeader
                                                        : 0;
    // A state shorter than its header counts as no VST2 state, so a nonzero result guarantees that
    // the header can be copied and the size word at header - 4 read.
    return state.getSize() >= header ? header : 0;
}

// A non-null result always has the component child, which lets callers use that child without a
// check.
std::unique_ptr<juce::XmlElement> vst3State(const juce::MemoryBlock& state)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
    if (xml == nullptr || !xml->hasTagName(kVst3StateTag) || xml->getChildByName(kVst3ComponentTag) == nullptr)
        return nullptr;
    return xml;
}

juce::String lv2Base64(const juce::MemoryBlock& state)
{
    const juce::String text = state.toString();
    if (!text.contains(kLv2StateString))
        return {};
    return text.fromFirstOccurrenceOf(kLv2StateString, false, false).upToFirstOccurrenceOf("\"", false, false);
}
} // namespace

const char* stateEnvelopeName(eStateEnvelope envelope)
{
    switch (envelope)
    {
    case eStateEnvelope::PlugBlob: return "the plug-in's own state blob";
    case eStateEnvelope::VST2: return "a VST2 state";
    case eStateEnvelope::VST3: return "a VST3 state";
    case eStateEnvelope::LV2: return "an LV2 state";
    case eStateEnvelope::Unknown: break;
    }
    return "no known state";
}

// The prefix comparisons come first; the XML and text parsing run only when they fail.
eStateEnvelope stateEnvelopeOf(const juce::MemoryBlock& state)
{
    if (startsWith(state, kBlobMagic))
        return eStateEnvelope::PlugBlob;
    if (vst2Header(state) > 0)
        return eStateEnvelope::VST2;
    if (vst3State(state) != nullptr)
        return eStateEnvelope::VST3;
    if (lv2Base64(state).isNotEmpty())
        return eStateEnvelope::LV2;
    return eStateEnvelope::Unknown;
}

std::string innerStateBlob(const juce::MemoryBlock& state)
{
    switch (stateEnvelopeOf(state))
    {
    case eStateEnvelope::PlugBlob:
        return bytes(state);
    case eStateEnvelope::VST2:
    {
        // The chunk's own size, bounded by the bytes present.
        const size_t header = vst2Header(state);
        return bytes(state, header, readBigEndian(state, header - 4));
    }
    case eStateEnvelope::VST3:
    {
        juce::MemoryBlock decoded;
        if (!decoded.fromBase64Encoding(vst3State(state)->getChildElementAllSubText(kVst3ComponentTag, {})))
            return {};
        const std::string all = bytes(decoded);
        // JUCE's VST3 client appends its own private data after eight NULs.
        const size_t juceData = all.find(std::string(8, '\0'));
        // The + 1 keeps the first NUL of the run: with the run found at offset 100, 101 bytes are
        // returned, so a blob that ends in a NUL keeps it.
        return all.substr(0, juceData == std::string::npos ? all.size() : juceData + 1);
    }
    case eStateEnvelope::LV2:
    {
        juce::MemoryBlock decoded;
        if (!decoded.fromBase64Encoding(lv2Base64(state)))
            return {};
        return bytes(decoded);
    }
    case eStateEnvelope::Unknown:
        break;
    }
    return {};
}

juce::MemoryBlock withInnerStateBlob(const juce::MemoryBlock& hostState, const std::string& blob)
{
    const juce::MemoryBlock inner(blob.data(), blob.size());
    switch (stateEnvelopeOf(hostState))
    {
    case eStateEnvelope::PlugBlob:
        return inner;
    case eStateEnvelope::VST2:
    {
        const size_t header = vst2Header(hostState);
        // Only the header comes from the host state, so its other fields survive while the old
        // chunk and whatever followed it are dropped.
        juce::MemoryBlock out(hostState.getData(), header);
        out.append(blob.data(), blob.size());
        // This size leaves out the magic and the size word itself. For a program header of 60 and
        // a blob of 1000 bytes, 1052 goes to offset 4 and 1000 to offset 56.
        writeBigEndian(out, 4, static_cast<uint32_t>(out.getSize() - 8));
        writeBigEndian(out, header - 4, static_cast<uint32_t>(blob.size()));
        return out;
    }
    case eStateEnvelope::VST3:
    {
        auto xml = vst3State(hostState);
        auto* component = xml->getChildByName(kVst3ComponentTag);
        // Without this the new text would be added after the old, and a later read would join the
        // two.
        component->deleteAllTextElements();
        component->addTextElement(inner.toBase64Encoding());
        juce::MemoryBlock out;
        juce::AudioProcessor::copyXmlToBinary(*xml, out);
        return out;
    }
    case eStateEnvelope::LV2:
    {
        // Swaps only the base64 text, leaving the Turtle around it as it was. Detection has
        // already shown that the old text is not empty.
        const juce::String out = hostState.toString().replace(lv2Base64(hostState), inner.toBase64Encoding());
        return juce::MemoryBlock(out.toRawUTF8(), out.getNumBytesAsUTF8());
    }
    case eStateEnvelope::Unknown:
        break;
    }
    return {};
}

} // namespace RenderHost
