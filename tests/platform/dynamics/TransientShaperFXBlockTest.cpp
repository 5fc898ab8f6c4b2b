#include "platform/dynamics/TransientShaperFXBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "../blocks/BlockTestBlocks.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/dynamics/DynamicsBlocks.h"

using namespace BlockTest;

namespace
{

constexpr int kShaperFXBatch = 64;
const std::string kPrefix = "MaShaper_";

/** Plays fixed channels batch by batch (index = time stamp / 64); all-zero or missing batches are silent. */
class cPlayer : public Block::abcBlock
{
public:
    cPlayer(const Block::cCreateArguments& args, std::vector<std::vector<float>> channels)
        : abcBlock(args), channels(std::move(channels))
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }

    /** True when the batch of timeStamp has a nonzero sample. */
    bool hasSignal(int32_t timeStamp) const
    {
        const size_t first = static_cast<size_t>(timeStamp);
        for (const auto& channel : channels)
            for (size_t i = first; i < first + kShaperFXBatch && i < channel.size(); ++i)
                if (channel[i] != 0.0f)
                    return true;
        return false;
    }

    /** What an upstream block does before the graph is pulled: wakes its consumer when it has signal. */
    void tick(int32_t timeStamp)
    {
        if (hasSignal(timeStamp) && fOutput)
            fOutput->wakeConsumer(timeStamp);
    }

    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        if (!hasSignal(batch.fTimeStamp))
        {
            batch.fGain = 0.0f;
            return;
        }
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
        {
            const auto& channel = channels[std::min<size_t>(c, channels.size() - 1)];
            for (int i = 0; i < kShaperFXBatch; ++i)
            {
                const size_t n = static_cast<size_t>(batch.fTimeStamp) + i;
                batch.fChannels[c][i] = n < channel.size() ? channel[n] / lazyGain : 0.0f;
            }
        }
        batch.fGain = lazyGain;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

    std::vector<std::vector<float>> channels;
    float lazyGain = 1.0f;

private:
    Block::cConnection* fOutput = nullptr;
};

/** A player feeding one shaper, pulled batch by batch as the engine does (drive list first, then the pull). */
struct FXShaperRig
{
    FXShaperRig(const std::string& argument, std::vector<std::vector<float>> input, bool driven = true,
              Model::pStore givenStore = nullptr)
    {
        if (givenStore)
            store = givenStore;
        if (driven)
            drive = std::make_shared<Block::cDriveManager>();
        Block::cCreateArguments args = makeArgs("Root/shaper", argument, store);
        args.fTypeName = "cTransientShaperFX";
        args.fPrefix = kPrefix;
        args.fDriveManager = drive;
        shaper = Block::createTransientShaperFXBlock(args);
        block = static_cast<Block::cTransientShaperFXBlock*>(shaper.get());
        player = std::make_shared<cPlayer>(makeArgs("Root/player", "", store), std::move(input));
        connect(player, "out", shaper, "in");
    }

    void set(const std::string& name, float value)
    {
        const int id = store->find((kPrefix + name).c_str());
        ASSERT_GE(id, 0) << name;
        store->setFloat(id, value);
    }
    float get(const std::string& name) { return store->getFloat(store->find((kPrefix + name).c_str())); }

    void prepare(float rate)
    {
        shaper->prepare(rate);
        for (const Block::pBlock& b : {shaper, Block::pBlock(player)})
            for (int32_t port : b->getPortManager()->getPorts())
                b->getPortManager()->getPortData(port)->prepare(rate);
        if (drive)
            drive->rebuild();
    }

    /** Runs batches and returns the output per channel (silent batches as zeros, lazy gains applied). */
    std::vector<std::vector<float>> run(int batches, int channels = 2)
    {
        std::vector<std::vector<float>> out(static_cast<size_t>(channels));
        Block::cAudioBatchBuffer batch(channels);
        for (int b = 0; b < batches; ++b, next += kShaperFXBatch)
        {
            if (!sourceTicksLate)
                player->tick(next);
            if (drive)
                drive->drive(next);
            if (sourceTicksLate)
                player->tick(next);
            pull(shaper, "out", batch, next);
            gains.push_back(batch.fGain);
            for (int c = 0; c < channels; ++c)
                for (float sample : batch.channel(c))
                    out[static_cast<size_t>(c)].push_back(batch.fGain == 0.0f ? 0.0f : sample * batch.fGain);
        }
        return out;
    }

    Model::pStore store = Model::createStore(1024);
    Block::pDriveManager drive;
    Block::pBlock shaper;
    Block::cTransientShaperFXBlock* block = nullptr;
    std::shared_ptr<cPlayer> player;
    std::vector<float> gains;
    int32_t next = 0;
    /** The player wakes the shaper after the drive list's tick (a source later in the drive order). */
    bool sourceTicksLate = false;
};

std::vector<float> shaperFXNoise(size_t length, unsigned seed)
{
    std::vector<float> v(length);
    for (size_t i = 0; i < length; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        v[i] = static_cast<float>(static_cast<int>(seed >> 9) - (1 << 22)) / float(1 << 23);
    }
    return v;
}

// A drum hit every period seconds: a 180 Hz tone decaying with time constant tau.
std::vector<float> fxDrumHits(float rate, size_t length, float period, float tau)
{
    std::vector<float> v(length);
    const size_t every = static_cast<size_t>(period * rate);
    for (size_t i = 0; i < length; ++i)
    {
        const double t = double(i % every) / rate;
        v[i] = static_cast<float>(0.8 * std::exp(-t / tau) * std::sin(2.0 * M_PI * 180.0 * t));
    }
    return v;
}

// Mean over the hits after the first of: the peak in the first 10 ms over the level 60 … 120 ms on.
double fxPeakToSustain(const std::vector<float>& x, float rate, float period, size_t delay)
{
    const size_t every = static_cast<size_t>(period * rate);
    double sum = 0.0;
    int count = 0;
    for (size_t start = every + delay; start + every <= x.size(); start += every)
    {
        double peak = 0.0, level = 0.0;
        for (size_t i = start; i < start + size_t(0.01f * rate); ++i)
            peak = std::max(peak, double(std::fabs(x[i])));
        for (size_t i = start + size_t(0.06f * rate); i < start + size_t(0.12f * rate); ++i)
            level = std::max(level, double(std::fabs(x[i])));
        sum += peak / level;
        ++count;
    }
    return sum / count;
}

} // namespace

TEST(TransientShaperFXBlockTest, ReadsItsArgumentKeywords)
{
    struct
    {
        const char* text;
        int channels;
        bool fromInput;
        int points;
        int priority;
    } const cases[] = {
        {"", 2, false, 0, 0},
        {"ch,1", 1, false, 0, 0},
        {"ch,in", 2, true, 0, 0},
        {"wsize,32,driverprio,2", 2, false, 32, 2},
        {"x,ch,3,y", 3, false, 0, 0},         // unknown fields are skipped
        {"\"ch\",\"4\"", 4, false, 0, 0},     // quoted fields
        {"ch,abc", 0, false, 0, 0},           // no digits: 0
        {"ch,5x", 5, false, 0, 0},            // leading digits only
        {"wsize", 2, false, 0, 0},            // a keyword without value ends the scan
        {"ch,wsize,7", 0, false, 0, 0},       // "wsize" is taken as the value of "ch"
        {"wsize,8\nch,1", 2, false, 8, 0},    // only the first line counts
        {"driverprio,99999999999", 2, false, 0, 1000000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Block::cTransientShaperFXArguments a = Block::parseTransientShaperFXArgument(c.text);
        EXPECT_EQ(c.channels, a.fChannels);
        EXPECT_EQ(c.fromInput, a.fChannelsFromInput);
        EXPECT_EQ(c.points, a.fMeterPoints);
        EXPECT_EQ(c.priority, a.fDrivePriority);
    }
}

TEST(TransientShaperFXBlockTest, FactoryMakesBlockWithItsParametersAndDefaults)
{
    Block::cBlockFactory factory;
    factory.registerTypes(Block::dynamicsBlockTypes());
    ASSERT_TRUE(factory.hasType("cTransientShaperFX"));

    Model::pStore store = Model::createStore(1024);
    Block::cCreateArguments args = makeArgs("Root/main", "", store);
    args.fTypeName = "cTransientShaperFX";
    args.fPrefix = kPrefix;
    args.fAddToPrefixSet = true;
    args.fAddToStateSet = true;
    store->setFloat(store->create("MaShaper_Attack", Model::kTypeFloat), 0.8f); // restored before the block
    const Block::pBlock block = factory.createBlock(args);
    EXPECT_EQ("main", block->getName());
    EXPECT_EQ("cTransientShaperFX", block->getTypeName());

    struct
    {
        const char* name;
        float value;
    } const params[] = {{"Enable", 0.0f},      {"Natural", 0.0f},     {"Attack", 0.8f},      {"AttackDecayEnvTime", 0.0f},
                        {"Sustain", 0.5f},     {"AttackTime", 0.66f}, {"SustainTime", 0.49f}, {"Nat_Latency", 0.004f},
                        {"Nat_F1", 1.0f},      {"Nat_F2", 0.15f},     {"Nat_F3", 1.0f},      {"Nat_D1", 0.5f},
                        {"Nat_Sm", 0.5f}};
    for (const auto& p : params)
    {
        SCOPED_TRACE(p.name);
        const int id = store->find((kPrefix + p.name).c_str());
        ASSERT_GE(id, 0);
        EXPECT_EQ(p.value, store->getFloat(id));
        EXPECT_GE(store->find((kPrefix + p.name + ".meta").c_str()), 0);
    }
    // Without "wsize" there are no meter keys; ports follow the default two channels.
    EXPECT_LT(store->find("MaShaper_AudioPeakBufMsPP"), 0);
    EXPECT_LT(store->find("MaShaper_AudioPeakBufL"), 0);
    EXPECT_LT(store->find("MaShaper_NonSilenceTick"), 0);
    const Block::pPortManager ports = block->getPortManager();
    EXPECT_EQ(2, ports->getPortChannels(ports->findPort("in")));
    EXPECT_EQ(2, ports->getPortChannels(Block::kFirstOutputPort));
}

TEST(TransientShaperFXBlockTest, MeterKeysExistOnlyWithMeterPoints)
{
    FXShaperRig rig("wsize,3", {});
    Model::pStore& store = rig.store;
    EXPECT_FLOAT_EQ(8.333333f, rig.get("AudioPeakBufMsPP"));
    EXPECT_EQ(1.0f, rig.get("NonSilenceTick"));
    EXPECT_EQ(1.0f, store->getFloat(store->find("MaShaper_NonSilenceTick.AudioToGui")));
    for (const char* name : {"MaShaper_AudioPeakBufL", "MaShaper_AudioPeakBufR"})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(3.0f, store->getFloat(store->find((std::string(name) + ".SizeMax").c_str())));
        EXPECT_GE(store->find((std::string(name) + "_3").c_str()), 0);
        EXPECT_LT(store->find((std::string(name) + "_4").c_str()), 0);
        EXPECT_EQ(24, store->getStringSize(store->find((std::string(name) + "Conf").c_str())));
    }
}

TEST(TransientShaperFXBlockTest, RegistersWithTheDriveManagerByPriority)
{
    auto drive = std::make_shared<Block::cDriveManager>();
    Model::pStore store = Model::createStore(1024);
    auto make = [&](const std::string& path, const std::string& argument, Block::pDriveManager manager) {
        Block::cCreateArguments args = makeArgs(path, argument, store);
        args.fPrefix = path.substr(5) + "_";
        args.fDriveManager = manager;
        return Block::createTransientShaperFXBlock(args);
    };
    const Block::pBlock first = make("Root/a", "", drive);
    const Block::pBlock second = make("Root/b", "driverprio,2", drive);
    const Block::pBlock loose = make("Root/c", "", nullptr);
    EXPECT_EQ(80001, static_cast<Block::abcBlock*>(first.get())->getDriveKey());
    EXPECT_EQ(82002, static_cast<Block::abcBlock*>(second.get())->getDriveKey()); // 2000 above, counter 1
    EXPECT_EQ(-1, static_cast<Block::abcBlock*>(loose.get())->getDriveKey());
    EXPECT_EQ(2u, drive->getRegistrationCount());
}

TEST(TransientShaperFXBlockTest, DisabledPassesInputUnchangedWithoutDelay)
{
    const std::vector<std::vector<float>> input{shaperFXNoise(kShaperFXBatch * 20, 1), shaperFXNoise(kShaperFXBatch * 20, 2)};
    FXShaperRig rig("", input);
    rig.set("Attack", 0.9f); // shaping asked for, but disabled
    rig.prepare(44100.0f);
    rig.player->lazyGain = 0.5f; // the lazy gain passes along
    const auto out = rig.run(20);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < input[c].size(); ++i)
            ASSERT_FLOAT_EQ(input[c][i], out[c][i]) << c << " " << i;
    EXPECT_EQ(1, rig.block->getDelayLength()); // the lines were never given the latency
}

// A source that ticks after the shaper in the drive order wakes it once its tick found it asleep: the batch
// runs when pulled, so the delay stays bit-exact from the first sample of signal on.
TEST(TransientShaperFXBlockTest, DrivenShaperWokenAfterItsTickLosesNoInput)
{
    std::vector<std::vector<float>> input{shaperFXNoise(kShaperFXBatch * 30, 5), shaperFXNoise(kShaperFXBatch * 30, 6)};
    for (auto& channel : input)
        std::fill(channel.begin(), channel.begin() + 3 * kShaperFXBatch, 0.0f);
    FXShaperRig rig("", input);
    rig.sourceTicksLate = true;
    rig.set("Enable", 1.0f);
    rig.prepare(44100.0f);
    const auto out = rig.run(30);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < out[c].size(); ++i)
            ASSERT_EQ(i >= 176 ? input[c][i - 176] : 0.0f, out[c][i]) << c << " " << i;
}

// Two shapers in a row, as the product chains its main and band shapers: the second registers later, so
// the drive list ticks it first. The end of a kick's tail in a 24-bit file is lone least significant
// bits between exact zeros, so the first shaper's delayed output has all-zero batches amid the tail.
// Every sample must come out, twice delayed, in batches that meet the delay and batches that do not:
// had an all-zero batch put the second shaper's input to sleep, the first one's wake-up for the next
// batch would come after the second had played it as silence.
TEST(TransientShaperFXBlockTest, ShaperAfterAnotherPlaysEveryBatchOfASparseTail)
{
    for (const float rate : {44100.0f, 48000.0f})
    {
        SCOPED_TRACE(rate);
        const int latency = static_cast<int>(rate * 0.004f + 0.5f);
        // A lone sample of +-2^-23 in every batch whose number is a multiple of 2, 3 or 5.
        std::vector<float> tail(kShaperFXBatch * 60, 0.0f);
        for (size_t b = 0; b < 60; ++b)
            if (b % 2 == 0 || b % 3 == 0 || b % 5 == 0)
                tail[b * kShaperFXBatch + (b * 17) % kShaperFXBatch] = (b % 4 < 2 ? 1.0f : -1.0f) / 8388608.0f;
        auto drive = std::make_shared<Block::cDriveManager>();
        Model::pStore store = Model::createStore(1024);
        auto make = [&](const std::string& name) {
            Block::cCreateArguments args = makeArgs("Root/" + name, "", store);
            args.fTypeName = "cTransientShaperFX";
            args.fPrefix = name + "_";
            args.fDriveManager = drive;
            const Block::pBlock block = Block::createTransientShaperFXBlock(args);
            store->setFloat(store->find((name + "_Enable").c_str()), 1.0f);
            return block;
        };
        const Block::pBlock first = make("first");
        const Block::pBlock second = make("second");
        const auto player = std::make_shared<cPlayer>(makeArgs("Root/player", "", store),
                                                      std::vector<std::vector<float>>{tail, tail});
        connect(player, "out", first, "in");
        connect(first, "out", second, "in");
        for (const Block::pBlock& b : {first, second, Block::pBlock(player)})
            prepareWithPorts(b, rate);
        drive->rebuild();
        ASSERT_EQ(drive->getDriveOrder().front(), static_cast<Block::abcBlock*>(second.get())->getDriveKey());

        Block::cAudioBatchBuffer batch(2);
        std::vector<float> out;
        for (int32_t at = 0; at < static_cast<int32_t>(tail.size()); at += kShaperFXBatch)
        {
            player->tick(at);
            drive->drive(at);
            pull(second, "out", batch, at);
            for (const float sample : batch.channel(0))
                out.push_back(batch.fGain == 0.0f ? 0.0f : sample * batch.fGain);
        }
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(i >= size_t(2 * latency) ? tail[i - 2 * latency] : 0.0f, out[i]) << i;
    }
}

TEST(TransientShaperFXBlockTest, EnabledNeutralDelaysBy176SamplesBitExactly)
{
    for (bool natural : {false, true})
    {
        SCOPED_TRACE(natural ? "natural" : "plain");
        const std::vector<std::vector<float>> input{shaperFXNoise(kShaperFXBatch * 30, 3), shaperFXNoise(kShaperFXBatch * 30, 4)};
        FXShaperRig rig("", input);
        rig.set("Enable", 1.0f);
        rig.set("Natural", natural ? 1.0f : 0.0f);
        rig.prepare(44100.0f);
        const auto out = rig.run(30);
        EXPECT_EQ(176, rig.block->getDelayLength());
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < out[c].size(); ++i)
                ASSERT_EQ(i >= 176 ? input[c][i - 176] : 0.0f, out[c][i]) << c << " " << i;
        // The first two batches hold only the empty line; awake, the block still flags them as signal, so
        // that its consumer keeps pulling.
        EXPECT_EQ(1.0f, rig.gains[0]);
        EXPECT_EQ(1.0f, rig.gains[1]);
        EXPECT_EQ(1.0f, rig.gains[2]);
    }
}

// Enable switched while the signal plays. Neutral, the enabled shaper plays its input 176 samples late and
// the disabled one plays it at once, so a hard switch jumps the output by the look-ahead. In the batch of a
// switch the output cross-fades from the one to the other, sample by sample over the batch; from the next
// batch on it is exactly the one switched to. Switched on again, the first 176 delayed samples are the input
// that passed just before the switch, not what the line held from when the shaper was last on.
TEST(TransientShaperFXBlockTest, EnableSwitchedWhilePlayingCrossFadesOverOneBatch)
{
    constexpr int kBatches = 62;
    constexpr size_t kDelay = 176;
    const std::vector<std::vector<float>> input{shaperFXNoise(kShaperFXBatch * kBatches, 7),
                                                shaperFXNoise(kShaperFXBatch * kBatches, 8)};
    // The batches each setting starts at: on from the start, then off, on, off again and on two batches
    // later (sooner than the look-ahead: part of what the lines start from passed while the shaper was on).
    const std::vector<std::pair<int, bool>> switches{{0, true}, {10, false}, {30, true}, {50, false}, {52, true}};
    FXShaperRig rig("", input);
    rig.set("Enable", 1.0f);
    rig.prepare(44100.0f);
    std::vector<std::vector<float>> out(2);
    for (size_t s = 0; s < switches.size(); ++s)
    {
        rig.set("Enable", switches[s].second ? 1.0f : 0.0f);
        const int until = s + 1 < switches.size() ? switches[s + 1].first : kBatches;
        const auto part = rig.run(until - switches[s].first);
        for (size_t c = 0; c < 2; ++c)
            out[c].insert(out[c].end(), part[c].begin(), part[c].end());
    }
    for (size_t c = 0; c < 2; ++c)
        for (size_t s = 0; s < switches.size(); ++s)
        {
            const bool on = switches[s].second;
            const auto from = static_cast<size_t>(switches[s].first) * kShaperFXBatch;
            const size_t until = s + 1 < switches.size() ? static_cast<size_t>(switches[s + 1].first) * kShaperFXBatch
                                                         : out[c].size();
            for (size_t i = from; i < until; ++i)
            {
                const double plain = input[c][i];
                const double delayed = i >= kDelay ? input[c][i - kDelay] : 0.0;
                // The weight of the setting switched to; the first setting was there from the prepare.
                const double w = s > 0 && i - from < kShaperFXBatch ? static_cast<double>(i - from + 1) / kShaperFXBatch
                                                                    : 1.0;
                const double expected = on ? plain + w * (delayed - plain) : delayed + w * (plain - delayed);
                ASSERT_NEAR(expected, out[c][i], 1e-6) << "channel " << c << ", sample " << i << (on ? ", on" : ", off");
            }
        }
}

// Switched off while playing, then silent long enough to sleep, and switched on while asleep: when the
// input comes back the neutral shaper plays it 176 samples late with silence before it, as a shaper on all
// along would. Its lines must not play what they held from before it was switched off.
TEST(TransientShaperFXBlockTest, EnabledWhileAsleepPlaysNothingFromBeforeTheSilence)
{
    constexpr size_t kDelay = 176;
    constexpr int kResume = 30;
    std::vector<std::vector<float>> input{shaperFXNoise(kShaperFXBatch * 50, 9), shaperFXNoise(kShaperFXBatch * 50, 10)};
    for (std::vector<float>& channel : input)
        std::fill(channel.begin() + 20 * kShaperFXBatch, channel.begin() + kResume * kShaperFXBatch, 0.0f);
    FXShaperRig rig("", input);
    rig.set("Enable", 1.0f);
    rig.prepare(44100.0f);
    rig.run(10);
    rig.set("Enable", 0.0f);
    rig.run(15);
    rig.set("Enable", 1.0f);
    rig.run(kResume - 25);
    const auto out = rig.run(20);
    for (size_t c = 0; c < 2; ++c)
        for (size_t k = 0; k < out[c].size(); ++k)
        {
            const size_t i = kResume * kShaperFXBatch + k;
            ASSERT_EQ(input[c][i - kDelay], out[c][k]) << "channel " << c << ", sample " << k << " after the silence";
        }
}

// Switched on in a batch whose input holds a NaN: the shaper's side chain takes the NaN, so the batch passes
// as silence, and the cross-fade from the plain input must not bring the NaN back into it. From there on
// every sample is a number.
TEST(TransientShaperFXBlockTest, EnableSwitchedOnInABatchWithANaNPassesNoNaN)
{
    std::vector<std::vector<float>> input{shaperFXNoise(kShaperFXBatch * 30, 11), shaperFXNoise(kShaperFXBatch * 30, 12)};
    input[0][10 * kShaperFXBatch + 5] = std::numeric_limits<float>::quiet_NaN();
    FXShaperRig rig("", input);
    rig.set("Enable", 0.0f);
    rig.prepare(44100.0f);
    rig.run(10);
    rig.set("Enable", 1.0f);
    rig.set("Attack", 0.9f);
    const auto out = rig.run(20);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < out[c].size(); ++i)
            ASSERT_TRUE(std::isfinite(out[c][i])) << "channel " << c << ", sample " << i << " after the switch";
}

class TransientShaperFXBlockTraceTest : public TraceFixture
{
};

TEST_F(TransientShaperFXBlockTraceTest, LatencyFollowsTheRuleAndStaysWithinWhatPrepareAllocated)
{
    struct
    {
        float latency;
        float rate;
        int samples;
    } const cases[] = {{0.004f, 44100.0f, 176}, {-0.001f, 48000.0f, 64}, {-2.0f, 48000.0f, 128},
                       {-0.0021f, 48000.0f, 128}, {0.0f, 44100.0f, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.latency << " at " << c.rate);
        FXShaperRig rig("", {shaperFXNoise(kShaperFXBatch * 4, 5)});
        rig.set("Enable", 1.0f);
        rig.set("Nat_Latency", c.latency);
        rig.prepare(c.rate);
        rig.run(4);
        EXPECT_EQ(c.samples, rig.block->getDelayLength());
    }

    // Asked for more than prepare allocated: held at the capacity, logged once per request, never overrun.
    const std::vector<std::vector<float>> input{shaperFXNoise(kShaperFXBatch * 12, 6)};
    FXShaperRig rig("", input);
    rig.set("Enable", 1.0f);
    rig.prepare(44100.0f);
    rig.run(2);
    rig.set("Nat_Latency", 0.05f);
    capture.clear();
    const auto out = rig.run(10);
    EXPECT_EQ(176, rig.block->getDelayLength());
    EXPECT_EQ(176, rig.block->getLatencyCapacity());
    int logged = 0;
    for (const std::string& line : capture.texts())
        if (line.find("TSFX latency Root/shaper: 2205 samples requested, limited to 176") != std::string::npos)
            ++logged;
    EXPECT_EQ(1, logged);
    for (size_t i = 176; i < out[0].size(); ++i)
        ASSERT_EQ(input[0][i + 2 * kShaperFXBatch - 176], out[0][i]) << i;

    // The next prepare allocates the new latency.
    rig.prepare(44100.0f);
    rig.run(1);
    EXPECT_EQ(2205, rig.block->getDelayLength());
}

TEST_F(TransientShaperFXBlockTraceTest, DrainsThreeBatchesAfterSilenceThenSleepsAndWakesAgain)
{
    setTraceFlag(true);
    for (bool driven : {true, false})
    {
        SCOPED_TRACE(driven ? "driven" : "pulled only");
        // Signal for 10 batches, silence for 10, signal again for 5.
        std::vector<float> signal = shaperFXNoise(kShaperFXBatch * 25, 7);
        std::fill(signal.begin() + kShaperFXBatch * 10, signal.begin() + kShaperFXBatch * 20, 0.0f);
        FXShaperRig rig("", {signal, signal}, driven);
        rig.set("Enable", 1.0f);
        rig.prepare(44100.0f);
        EXPECT_TRUE(rig.block->isSleeping());

        const auto out = rig.run(10);
        EXPECT_FALSE(rig.block->isSleeping());
        std::vector<int> countdowns;
        std::vector<float> tail;
        for (int b = 0; b < 4; ++b)
        {
            const auto batch = rig.run(1);
            tail.insert(tail.end(), batch[0].begin(), batch[0].end());
            countdowns.push_back(rig.block->getDrainCountdown());
            EXPECT_EQ(b == 3, rig.block->isSleeping()) << b;
        }
        EXPECT_EQ((std::vector<int>{3, 2, 1, 0}), countdowns);
        // The three drained batches carry the last 176 input samples, then zeros.
        for (size_t i = 0; i < tail.size(); ++i)
            ASSERT_EQ(i < 176 ? signal[kShaperFXBatch * 10 - 176 + i] : 0.0f, tail[i]) << i;
        EXPECT_EQ(0.0f, rig.gains.back());

        rig.run(6);
        EXPECT_TRUE(rig.block->isSleeping());
        capture.clear();
        const auto back = rig.run(5);
        EXPECT_FALSE(rig.block->isSleeping());
        bool reset = false;
        for (const std::string& line : capture.texts())
            reset = reset || line.find("resetEnvelopes shaper 1280") != std::string::npos;
        EXPECT_TRUE(reset);
        for (size_t i = 176; i < back[0].size(); ++i)
            ASSERT_EQ(signal[kShaperFXBatch * 20 + i - 176], back[0][i]) << i;
    }
}

// Woken after a silence, the shaper meets the first sound as a new one does: a 40 Hz note cut off at its crest,
// a quarter second of digital silence (the shaper drains its delay and sleeps), then a quiet tick; the tick
// comes out bit for bit as from a shaper that heard only the silence, in either algorithm, boosting or cutting.
// (The drain runs the delay's tail through the side chain, whose high-pass still rings with a tenth of it.)
TEST(TransientShaperFXBlockTest, AWakeAfterSilenceShapesAsANewShaperDoes)
{
    const float rate = 44100.0f;
    const size_t noteLength = 40 * kShaperFXBatch;
    const size_t silent = noteLength + 180 * kShaperFXBatch; // the first sample after the silence
    std::vector<float> played(silent + 20 * kShaperFXBatch, 0.0f);
    std::vector<float> heardSilenceOnly(played.size(), 0.0f);
    for (size_t i = 0; i < noteLength; ++i) // the note's last sample is its crest
        played[i] = static_cast<float>(0.8 * std::cos(2.0 * M_PI * 40.0 * (double(i) + 1.0 - double(noteLength)) / rate));
    const std::vector<float> noise = shaperFXNoise(played.size() - silent, 5);
    for (size_t i = silent; i < played.size(); ++i)
        played[i] = heardSilenceOnly[i] = 0.011f * std::exp(-float(i - silent) / rate * 200.0f) * noise[i - silent];
    struct cCase
    {
        const char* name;
        float natural, attack, sustain;
    };
    const cCase cases[] = {
        {"plain, attack 0.9", 0.0f, 0.9f, 0.5f},
        {"plain, sustain 0.1", 0.0f, 0.5f, 0.1f},
        {"natural, attack 0.9", 1.0f, 0.9f, 0.5f},
        {"natural, sustain 0.9", 1.0f, 0.5f, 0.9f},
    };
    const auto play = [&](const cCase& c, const std::vector<float>& input) {
        FXShaperRig rig("", {input, input});
        rig.set("Enable", 1.0f);
        rig.set("Natural", c.natural);
        rig.set("Attack", c.attack);
        rig.set("Sustain", c.sustain);
        rig.prepare(rate);
        const auto out = rig.run(static_cast<int>(silent / kShaperFXBatch));
        EXPECT_TRUE(rig.block->isSleeping());
        return rig.run(static_cast<int>((input.size() - silent) / kShaperFXBatch));
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto afterNote = play(c, played);
        const auto fresh = play(c, heardSilenceOnly);
        EXPECT_GT(*std::max_element(fresh[0].begin(), fresh[0].end()), 0.003f) << "the tick is heard";
        for (size_t ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < fresh[ch].size(); ++i)
                ASSERT_EQ(afterNote[ch][i], fresh[ch][i]) << "channel " << ch << ", sample " << i << " after the silence";
    }
}

TEST_F(TransientShaperFXBlockTraceTest, ChannelCountFromInputIsLimitedToThePortChannels)
{
    struct
    {
        float numIn; // below 0: the key does not exist when the block is made
        int processed;
        bool logged;
    } const cases[] = {{-1.0f, 2, false}, {1.0f, 1, false}, {2.0f, 2, false}, {6.0f, 2, true}, {0.0f, 0, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.numIn);
        capture.clear();
        const std::vector<std::vector<float>> input{shaperFXNoise(kShaperFXBatch * 8, 8), shaperFXNoise(kShaperFXBatch * 8, 9)};
        Model::pStore store = Model::createStore(1024);
        if (c.numIn >= 0.0f)
            store->setFloat(store->create("NumInChannels", Model::kTypeFloat), c.numIn);
        FXShaperRig rig("ch,in", input, true, store);
        rig.set("Enable", 1.0f);
        rig.prepare(44100.0f);
        EXPECT_EQ(c.processed, rig.block->getNumChannels());
        EXPECT_EQ(2, rig.block->getPortChannels());
        bool logged = false;
        for (const std::string& line : capture.texts())
            logged = logged || line.find("TSFX channels Root/shaper: 6 requested, limited to 2") != std::string::npos;
        EXPECT_EQ(c.logged, logged);

        // Processed channels are delayed; the rest of the caller's channels are cleared.
        const auto out = rig.run(8);
        for (size_t ch = 0; ch < 2; ++ch)
            for (size_t i = 176; i < out[ch].size(); ++i)
                ASSERT_EQ(int(ch) < c.processed ? input[ch][i - 176] : 0.0f, out[ch][i]) << ch << " " << i;
    }

    // "ch" with a number fixes the ports and ignores "NumInChannels".
    Model::pStore store = Model::createStore(1024);
    store->setFloat(store->create("NumInChannels", Model::kTypeFloat), 2.0f);
    FXShaperRig mono("ch,1", {shaperFXNoise(kShaperFXBatch * 4, 10)}, true, store);
    mono.prepare(44100.0f);
    EXPECT_EQ(1, mono.block->getNumChannels());
    const Block::pPortManager ports = mono.shaper->getPortManager();
    EXPECT_EQ(1, ports->getPortChannels(ports->findPort("in")));
}

TEST(TransientShaperFXBlockTest, HandsItsOutputToNarrowerCallersByCopy)
{
    const std::vector<std::vector<float>> input{shaperFXNoise(kShaperFXBatch * 10, 11), shaperFXNoise(kShaperFXBatch * 10, 12)};
    FXShaperRig rig("", input);
    rig.set("Enable", 1.0f);
    rig.prepare(44100.0f);
    // A one-channel caller gets channel 0; the block keeps storage for both of its channels.
    const auto mono = rig.run(5, 1);
    const auto stereo = rig.run(5, 2);
    for (size_t i = 176; i < mono[0].size(); ++i)
        ASSERT_EQ(input[0][i - 176], mono[0][i]) << i;
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < stereo[c].size(); ++i)
            ASSERT_EQ(input[c][kShaperFXBatch * 5 + i - 176], stereo[c][i]) << c << " " << i;
}

TEST(TransientShaperFXBlockTest, IdleRateSetsTheTickPeriod)
{
    struct
    {
        float idleRate; // below 0: no key
        int period;
    } const cases[] = {{-1.0f, 229}, {0.0f, 229}, {0.5f, 229}, {1.0f, 229}, {30.0f, 7}, {100000.0f, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.idleRate);
        Model::pStore store = Model::createStore(1024);
        if (c.idleRate >= 0.0f)
            store->setFloat(store->create("TamberIdleRate", Model::kTypeFloat), c.idleRate);
        FXShaperRig rig("wsize,4", {}, true, store);
        rig.prepare(44100.0f);
        EXPECT_EQ(c.period, rig.block->getTickPeriod());
    }
}

TEST(TransientShaperFXBlockTest, MetersTraceSignalAndGainThenFillWithZerosWhileAsleep)
{
    // One point per batch (64 samples at 44100 Hz), four points; a steady 0.5 with a hot batch.
    std::vector<float> signal(kShaperFXBatch * 12, 0.5f);
    signal[kShaperFXBatch * 5 + 10] = 3.0f;
    std::fill(signal.begin() + kShaperFXBatch * 8, signal.end(), 0.0f);
    Model::pStore store = Model::createStore(1024);
    store->setFloat(store->create("TamberIdleRate", Model::kTypeFloat), 230.0f); // a tick every batch
    FXShaperRig rig("wsize,4", {signal, signal}, true, store);
    rig.set("AudioPeakBufMsPP", 64.0f / 44.1f);
    rig.set("Enable", 1.0f);
    rig.set("Nat_Latency", -1.0f); // one batch
    rig.prepare(44100.0f);
    EXPECT_EQ(64, rig.block->getSamplesPerPoint());
    const int position = store->find("MaShaper_AudioPeakBufL");
    auto element = [&](const char* array, int k) {
        return store->getFloat(store->find((std::string("MaShaper_") + array + "_" + std::to_string(k)).c_str()));
    };

    rig.run(7); // output batch 6 carries the delayed hot sample
    // Seven points at positions 1, 2, 3, 0, 1, 2, 3 (the position names the element written last).
    EXPECT_EQ(3.0f, store->getFloat(position));
    EXPECT_EQ(1.05f, element("AudioPeakBufL", 4)); // a mean of 3, limited
    EXPECT_EQ(0.5f, element("AudioPeakBufL", 3));
    EXPECT_EQ(0.5f, element("AudioPeakBufL", 1));
    EXPECT_EQ(0.0f, element("AudioPeakBufR", 4)); // neutral: gain 1, log 0
    const float ticks = rig.get("NonSilenceTick");
    EXPECT_EQ(1.0f + 7.0f, ticks);

    // Silence: one batch drains, then four sleeping batches push zeros, then the meters stop.
    rig.run(1); // input batch 7 still has signal
    rig.run(1); // silent input: drains the one-batch tail
    EXPECT_FALSE(rig.block->isSleeping());
    rig.run(1);
    EXPECT_TRUE(rig.block->isSleeping());
    rig.run(10);
    for (int k = 1; k <= 4; ++k)
    {
        EXPECT_EQ(0.0f, element("AudioPeakBufL", k)) << k;
        EXPECT_EQ(0.0f, element("AudioPeakBufR", k)) << k;
    }
    EXPECT_EQ(ticks + 2.0f + 4.0f, rig.get("NonSilenceTick"));
}

TEST(TransientShaperFXBlockTest, AttackAmountShapesADrumHitThroughTheBlock)
{
    const float rate = 44100.0f;
    const float period = 0.25f;
    const size_t batches = static_cast<size_t>(rate * period * 5) / kShaperFXBatch;
    const std::vector<float> hits = fxDrumHits(rate, batches * kShaperFXBatch, period, 0.08f);
    const double dry = fxPeakToSustain(hits, rate, period, 0);

    for (bool natural : {false, true})
        for (float attack : {0.2f, 0.8f})
        {
            SCOPED_TRACE(testing::Message() << (natural ? "natural" : "plain") << " attack " << attack);
            FXShaperRig rig("", {hits, hits});
            rig.set("Enable", 1.0f);
            rig.set("Natural", natural ? 1.0f : 0.0f);
            rig.set("Attack", attack);
            rig.prepare(rate);
            const auto out = rig.run(static_cast<int>(batches));
            const double shaped = fxPeakToSustain(out[0], rate, period, 176);
            if (attack > 0.5f)
                EXPECT_GT(shaped, dry * 1.1);
            else
                EXPECT_LT(shaped, dry / 1.1);

            // The block is the detector in a frame: the same detector on the same input gives the same output.
            cTransientShaperFXDetector detector;
            detector.prepare(rate);
            std::vector<cFixedDelayLineBase<float>> lines(2);
            for (auto& line : lines)
            {
                line.setMaxSize(176);
                line.setSize(176);
            }
            cTransientShaperFXSettings settings;
            settings.natural = natural ? 1.0f : 0.0f;
            settings.attack = attack;
            std::vector<float> left(hits), right(hits);
            for (size_t b = 0; b < batches; ++b)
            {
                float* channels[] = {left.data() + b * kShaperFXBatch, right.data() + b * kShaperFXBatch};
                detector.process(settings, channels, lines);
            }
            for (size_t i = 0; i < left.size(); ++i)
                ASSERT_EQ(left[i], out[0][i]) << i;
        }
}

// The gain trace holds, per point, half the natural logarithm of the applied gain of larger
// magnitude (raised or lowered), taken here from the output against the delayed input.
TEST(TransientShaperFXBlockTest, GainTraceIsHalfTheLogOfTheAppliedGain)
{
    const float rate = 44100.0f;
    const int points = 450;
    const int batches = 400;
    const std::vector<float> hits = fxDrumHits(rate, static_cast<size_t>(batches) * kShaperFXBatch, 0.25f, 0.08f);
    struct
    {
        bool natural;
        float attack;
    } const cases[] = {{false, 1.0f}, {true, 0.0f}, {true, 0.9f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.natural ? "natural" : "plain") << " attack " << c.attack);
        FXShaperRig rig("wsize," + std::to_string(points), {hits, hits}, true, Model::createStore(4096));
        rig.set("AudioPeakBufMsPP", 64.0f / 44.1f); // one point per batch
        rig.set("Enable", 1.0f);
        rig.set("Natural", c.natural ? 1.0f : 0.0f);
        rig.set("Attack", c.attack);
        rig.prepare(rate);
        const auto out = rig.run(batches);

        double largestPoint = 0.0;
        for (int b = 0; b < batches; ++b)
        {
            double high = 0.0, low = 0.0;
            for (int i = 0; i < kShaperFXBatch; ++i)
            {
                const size_t n = static_cast<size_t>(b * kShaperFXBatch + i);
                const double g = out[0][n] == 0.0f ? 1.0 : double(out[0][n]) / hits[n - 176];
                high = i == 0 ? g : std::max(high, g);
                low = i == 0 ? g : std::min(low, g);
            }
            const double larger = std::fabs(std::log(high)) >= std::fabs(std::log(low)) ? std::log(high) : std::log(low);
            const double expected = std::clamp(0.5 * larger, -1.05, 1.05);
            // Batch b's point went into element (b + 1) modulo the size, named from _1.
            const std::string name = "AudioPeakBufR_" + std::to_string((b + 1) % points + 1);
            ASSERT_NEAR(rig.get(name), expected, 1e-4) << "batch " << b;
            largestPoint = std::max(largestPoint, std::fabs(expected));
        }
        EXPECT_GT(largestPoint, 0.1) << "the gain moved";
    }
}

// Output that is no finite number (an input sample that is none, or a product that overflows) passes as
// silence, in that batch: the shaper plays on once the delay has let it out, and the next hit sounds as it
// does without the poison, in either algorithm and at neutral amounts (the delay alone), on both channels,
// with delays of whole groups of four samples and not.
TEST(TransientShaperFXBlockTest, NonFiniteOutputPassesAsSilenceAndTheShaperPlaysOn)
{
    const float rate = 44100.0f;
    const float period = 0.25f;
    const int batches = 2 * static_cast<int>(period * rate) / kShaperFXBatch + 20;
    const std::vector<float> hits =
        fxDrumHits(rate, static_cast<size_t>(batches) * kShaperFXBatch, period, 0.08f);
    struct cCase
    {
        const char* name;
        float value;
        size_t channel;
        size_t at; ///< in the first hit: in its decay, or in its attack where a raised attack boosts
    };
    const cCase cases[] = {
        {"NaN on the left", std::numeric_limits<float>::quiet_NaN(), 0, 40 * kShaperFXBatch + 17},
        {"infinity on the right", std::numeric_limits<float>::infinity(), 1, 40 * kShaperFXBatch + 17},
        {"NaN on the right, a batch's last sample", -std::numeric_limits<float>::quiet_NaN(), 1,
         41 * kShaperFXBatch + 63},
        {"-infinity on the left, a batch's first sample", -std::numeric_limits<float>::infinity(), 0,
         42 * kShaperFXBatch},
        // In the attack, which the raised attack lifts. (The side chain hears the largest float no louder than a
        // loud click; in the decay the plain law gives that click's first sample a gain of 1 and it passes.)
        {"the largest float, boosted past it", std::numeric_limits<float>::max(), 0, 40},
    };
    enum class eMode
    {
        kPlain,
        kNatural,
        kNeutral,
    };
    size_t delay = 176;
    const auto play = [&](eMode mode, const std::vector<std::vector<float>>& input) {
        FXShaperRig rig("", input);
        rig.set("Nat_Latency", static_cast<float>(delay) / rate);
        rig.set("Enable", 1.0f);
        rig.set("Natural", mode == eMode::kNatural ? 1.0f : 0.0f);
        rig.set("Attack", mode == eMode::kNeutral ? 0.5f : 0.9f);
        rig.prepare(rate);
        return rig.run(batches);
    };
    // The second hit, delayed: its peak over its first 20 ms.
    const auto secondPeak = [&](const std::vector<float>& channel) {
        const auto start = static_cast<size_t>(period * rate) + delay;
        double peak = 0.0;
        for (size_t i = start; i < start + static_cast<size_t>(0.02f * rate); ++i)
            peak = std::max(peak, static_cast<double>(std::fabs(channel[i])));
        return peak;
    };
    for (const size_t lineLength : {176, 177})
    {
        delay = lineLength;
        for (const eMode mode : {eMode::kPlain, eMode::kNatural, eMode::kNeutral})
        {
            const auto clean = play(mode, {hits, hits});
            for (const cCase& c : cases)
            {
                SCOPED_TRACE(testing::Message() << "delay " << delay << ", "
                                                << (mode == eMode::kPlain     ? "plain, "
                                                    : mode == eMode::kNatural ? "natural, "
                                                                              : "neutral, ")
                                                << c.name);
                std::vector<std::vector<float>> input = {hits, hits};
                input[c.channel][c.at] = c.value;
                const auto out = play(mode, input);
                // The poisoned sample leaves the delay in this batch.
                const size_t silenced = (c.at + delay) / kShaperFXBatch;
                for (size_t ch = 0; ch < 2; ++ch)
                {
                    for (size_t i = 0; i < out[ch].size(); ++i)
                        ASSERT_TRUE(std::isfinite(out[ch][i])) << "channel " << ch << ", sample " << i;
                    if (mode == eMode::kNeutral && std::isfinite(c.value))
                    {
                        // Nothing boosts it: the largest float passes, delayed, as any sample does.
                        EXPECT_EQ(out[c.channel][c.at + delay], c.value);
                        continue;
                    }
                    for (size_t i = silenced * kShaperFXBatch; i < (silenced + 1) * kShaperFXBatch; ++i)
                        ASSERT_EQ(out[ch][i], 0.0f) << "channel " << ch << ", sample " << i;
                    EXPECT_NEAR(20.0 * std::log10(secondPeak(out[ch]) / secondPeak(clean[ch])), 0.0, 1.0)
                        << "channel " << ch;
                }
            }
        }
    }
}
