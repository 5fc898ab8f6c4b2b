// The sample manager under the global services' sample-set scan: the scan
// makes it through the installed factory, offers it every file of the
// domains, and starts its loader at the end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../../utilities/WAVTestFiles.h"
#include "../globals/TamberGlobalsFixture.h"
#include "SampleSupplierTestSupport.h"
#include "tamber/globals/SampleSetScanners.h"
#include "tamber/samples/AERawSample.h"
#include "tamber/samples/AESampleManager.h"
#include "utilities/Exceptions.h"

namespace
{
// Kit-piece files are named by a six-digit id ("000012.kpinfo").
class cIdScanner final : public iScanForResourcesAction
{
public:
    explicit cIdScanner(tKitPieceIds& ids) : ids(ids) {}
    void onResourceFound(const std::string&, const std::string& name, const cResourceFileHandle&) override
    {
        // Only the first six characters are parsed: "000012.kpinfo" gives "000012", which atoi
        // reads as 12. A name that does not start with a number would add id 0, because atoi
        // reports no error.
        ids.insert(std::atoi(name.substr(0, 6).c_str()));
    }

private:
    // Held by reference: the set belongs to the caller and must outlive this scanner.
    tKitPieceIds& ids;
};

// Ignores each file offered to it, so no stack or stroke type is registered through it.
class cNoStacks final : public iScanForResourcesAction
{
public:
    void onResourceFound(const std::string&, const std::string&, const cResourceFileHandle&) override {}
};

// The real manager, with stand-ins for the kit-piece and stack scanners.
class cManagerFactory : public iSampleSetScannerFactory
{
public:
    std::shared_ptr<iAESampleManager> createSampleManager() override { return std::make_shared<scAESampleManager>(); }
    std::shared_ptr<iScanForResourcesAction> createKitPieceScanner(tKitPieceIds& ids) override
    {
        return std::make_shared<cIdScanner>(ids);
    }
    std::shared_ptr<iScanForResourcesAction> createStackScanner(tStackTable&, tStrokeTypes&,
                                                                const std::shared_ptr<iAESampleManager>&,
                                                                const tKitPieceIds&) override
    {
        return std::make_shared<cNoStacks>();
    }
};

class AESampleManagerServicesTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        // The factory setting is global and would carry over into later tests, so TearDown clears
        // it, in the reverse order of this set-up.
        setSampleSetScannerFactory(std::make_shared<cManagerFactory>());
    }
    void TearDown() override
    {
        setSampleSetScannerFactory(nullptr);
        TamberGlobalsFixture::TearDown();
    }
};
} // namespace

TEST_F(AESampleManagerServicesTest, TheSampleSetScanFeedsTheManagerAndStartsItsLoader)
{
    const std::vector<uint8_t> wav = WAVTest::readFixture("pcm16.wav");
    const std::vector<uint8_t> obac = SupplierTest::fixtureFile(2, 4096);
    write("app", "000012.kpinfo", "");
    // The lookups below use other letter case than these files, "kick" for Kick.wav and "TOM" for
    // tom.OBAC, so they also show that case does not matter for names and that an extension in
    // capitals is taken.
    write("app", "kit/Kick.wav", std::string(wav.begin(), wav.end()));
    write("app", "kit/tom.OBAC", std::string(obac.begin(), obac.end()));
    pTamberGlobals services = getTamberGlobals();
    services->scanSampleSets({"app"});

    auto manager = std::dynamic_pointer_cast<scAESampleManager>(services->getSampleManager());
    ASSERT_TRUE(manager);
    EXPECT_NE(nullptr, dynamic_cast<cAERawSample*>(manager->FindSample("kick")));
    auto* tom = dynamic_cast<cAEOBACSample*>(manager->FindSample("TOM"));
    ASSERT_NE(nullptr, tom);
    EXPECT_THROW(manager->GetLoopedSample(tom, 0, 64), xRZException) << "started: the map is fixed";

    // The running loader opens the file for a user.
    tom->ChangeUseCount(+1);
    // Length -1 asks for everything from frame 0 to the end. The use is taken first, because the
    // data is kept for users and dropped at the last release.
    tom->RequestRange(1, 0, -1);
    // The loader works on its own thread, so the test polls for up to ten seconds; the check after
    // the loop decides.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!tom->IsRangeReady(0, 4096) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(tom->IsRangeReady(0, 4096));
    // Balances the use taken above before the test ends.
    tom->ChangeUseCount(-1);
}
