#pragma once
// What the stack, scanner and drum sampler tests share: stack file texts of
// every version, sample names by the kit-piece id, stroke and channel-field
// convention, a sample manager that knows a given set of names and records
// every lookup and view it makes, and whole sample-set folders.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "SampleSupplierTestSupport.h"
#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/samples/AESampleDataSupplier.h"

namespace StackTest
{
/** "000123_hit_CL_v01_rr1": six-digit id, stroke, channel field, layer and round robin. */
inline std::string sampleName(int32_t id, const std::string& stroke, const std::string& channel, int32_t layer,
                              int32_t roundRobin)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%06d_%s_%s_v%02d_rr%d", static_cast<int>(id), stroke.c_str(),
                  channel.c_str(), static_cast<int>(layer), static_cast<int>(roundRobin));
    return text;
}

/** A stack file's content, by parts; the layout follows the version. */
struct cStackSpec
{
    /** 1 writes no version row (a version-1 file); other values write "Version N". */
    int32_t version = 4;
    /** Header rows of versions 4 to 6 ("Pitch 1.0", "Key2Pitch 1", "Key2Gain 0.5"). */
    std::vector<std::string> headers;
    int32_t layerCount = 1;
    int32_t range = 30;
    /** Layer rows (versions from 2), top layer first; empty: "N<TAB>range / count" for each. */
    std::vector<std::string> layerRows;
    std::string gains = "0\t0\t0\t0\t0\t0\t0\t0\t0";
    /** Rows after each layer's marker, layer 1 first; empty: one plain slot per layer. */
    std::vector<std::vector<std::string>> slotRows;
    /** Kit-piece id and stroke of the default slot rows' sample names. */
    int32_t id = 123;
    std::string stroke = "hit";
};

inline std::string stackText(const cStackSpec& s)
{
    std::string text;
    auto row = [&text](const std::string& line) { text += line + "\r\n"; };
    if (s.version != 1)
    {
        row("Version " + std::to_string(s.version));
        row("Name\tsome stroke");
    }
    if (s.version >= 3)
    {
        row("Product 1a2b");
        row("");
    }
    if (s.version >= 4)
        for (const std::string& header : s.headers)
            row(header);
    row("Layers\tdB");
    row(std::to_string(s.layerCount) + "\t" + std::to_string(s.range));
    row("");
    row("Layer\tVDR");
    if (s.version >= 2)
    {
        if (s.layerRows.empty())
            for (int32_t l = s.layerCount; l >= 1; --l)
                row(std::to_string(l) + "\t" + std::to_string(static_cast<double>(s.range) / s.layerCount));
        else
            for (const std::string& layerRow : s.layerRows)
                row(layerRow);
        row("");
        row("Gains");
    }
    row(s.gains);
    for (int32_t l = 1; l <= s.layerCount; ++l)
    {
        row(" --- Layer " + std::to_string(l) + " ---");
        if (s.slotRows.empty())
            row(std::to_string(l) + "\t\t\t\t" + sampleName(s.id, s.stroke, "CL", l, 1) + ".wav");
        else if (static_cast<size_t>(l - 1) < s.slotRows.size())
            for (const std::string& slotRow : s.slotRows[static_cast<size_t>(l - 1)])
                row(slotRow);
    }
    return text;
}

/**
 * A sample manager that knows the names it is given (as probe suppliers), records every lookup in order and
 * makes recorded probe views.
 */
class cFakeStackManager : public iAESampleManager
{
public:
    struct cSplice
    {
        iAESampleDataSupplier* first;
        int32_t spliceOut;
        iAESampleDataSupplier* second;
        int32_t spliceIn;
    };
    struct cLoop
    {
        iAESampleDataSupplier* source;
        int32_t loopStart;
        int32_t loopEnd;
    };

    explicit cFakeStackManager(const std::vector<std::string>& names = {})
    {
        for (const std::string& name : names)
            add(name);
    }
    SupplierTest::cProbeSupplier* add(const std::string& name, int32_t length = 1000)
    {
        owned.push_back(std::make_unique<SupplierTest::cProbeSupplier>(name, length));
        known[name] = owned.back().get();
        return owned.back().get();
    }
    SupplierTest::cProbeSupplier* probe(const std::string& name) { return known.at(name); }

    iScanForResourcesAction* GetScanAction() override { return nullptr; }
    iAESampleDataSupplier* FindSample(const std::string& name) override
    {
        lookups.push_back(name);
        const auto found = known.find(name);
        return found != known.end() ? found->second : nullptr;
    }
    iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier* first, int32_t spliceOut,
                                            iAESampleDataSupplier* second, int32_t spliceIn) override
    {
        if (first == nullptr || second == nullptr)
            nullSources = true;
        splices.push_back({first, spliceOut, second, spliceIn});
        owned.push_back(std::make_unique<SupplierTest::cProbeSupplier>("splice", 1000));
        return owned.back().get();
    }
    iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier* source, int32_t loopStart, int32_t loopEnd) override
    {
        if (source == nullptr)
            nullSources = true;
        loops.push_back({source, loopStart, loopEnd});
        owned.push_back(std::make_unique<SupplierTest::cProbeSupplier>("loop", 1000));
        return owned.back().get();
    }
    void PushJobs(int32_t, const cAESampleLoadJob*) override {}
    bool PushUnload(iAESampleDataSupplier*, int32_t*) override { return false; }
    void RequestYield() override {}
    void Start() override {}
    void Stop() override {}
    bool IsIdle() override { return true; }

    std::vector<std::string> lookups;
    std::vector<cSplice> splices;
    std::vector<cLoop> loops;
    bool nullSources = false;

private:
    std::vector<std::unique_ptr<SupplierTest::cProbeSupplier>> owned;
    std::map<std::string, SupplierTest::cProbeSupplier*> known;
};

/**
 * One sample-set folder as relative path -> content: a "kpinfo" file per kit-piece id, stack files and sample
 * files (the committed sox-written WAV fixture under each sample name, or a test-writer OBAC file).
 */
struct cSampleSetFolder
{
    std::map<std::string, std::string> files;

    void kitPiece(int32_t id)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "%06d.kpinfo", static_cast<int>(id));
        files[name] = "";
    }
    /** A stack file "<id>_<stroke>.<extension>" (extension "stackv3" or "stackdata"). */
    void stack(int32_t id, const std::string& stroke, const std::string& text, const std::string& extension = "stackv3")
    {
        char name[64];
        std::snprintf(name, sizeof(name), "%06d_%s.%s", static_cast<int>(id), stroke.c_str(), extension.c_str());
        files[name] = text;
    }
    /** A WAV sample that sox wrote (a committed fixture, e.g. "pcm16.wav") under name + ".wav". */
    void wavSample(const std::string& name, const std::vector<uint8_t>& soxWav)
    {
        files["samples/" + name + ".wav"] = std::string(soxWav.begin(), soxWav.end());
    }
    /** An OBAC sample from the test writer under name + ".obac". */
    void obacSample(const std::string& name, int32_t clusters = 2, int32_t frames = 4096)
    {
        const std::vector<uint8_t> bytes = SupplierTest::fixtureFile(clusters, frames);
        files["samples/" + name + ".obac"] = std::string(bytes.begin(), bytes.end());
    }
};
} // namespace StackTest
