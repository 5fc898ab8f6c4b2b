#pragma once
// The sample-set scanners: the kit-piece scanner collects the ids of the
// "kpinfo" files of a folder; the stack scanner builds one stack per kit piece
// and stroke type from the "stackv3" and "stackdata" files of those ids, and,
// when it is destroyed, the stacks of every key between and around the keys
// that have a file, transposed from the nearest recorded key. And the factory
// the services' sample-set scan makes them with.
//
// File names: "<id:6><sep><stroke:3><rest>", or the same behind a 12-character
// prefix whose third and fourth characters are "-". A stroke that reads whole
// as a decimal number is a key. A file whose name or content cannot be used
// is traced and left out; the scan goes on with the next.
//
// Threads: the scanners run inside the services' sample-set scan, under its lock.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tamber/globals/SampleSetScanners.h"
#include "tamber/resources/TamberResourceScanner.h"

/** The kit-piece id of a stack or kit-piece file name; throws xRZException "Invalid id in stack file name: ...". */
int32_t parseStackFileId(const std::string& name);

/** Adds the id of every "kpinfo" file it hears to the services' kit-piece ids. */
class cKPInfoScanner final : public iScanForResourcesAction
{
public:
    explicit cKPInfoScanner(tKitPieceIds* kitPieceIds) : kitPieceIds(kitPieceIds) {}
    void onResourceFound(const std::string& folder, const std::string& name,
                         const cResourceFileHandle& handle) override;

private:
    tKitPieceIds* kitPieceIds;
};

/** Builds the stacks of one folder's scan into the services' stack table. */
class cAEStackScanner final : public iScanForResourcesAction
{
public:
    /** The highest playback ratio a stack may reach, exclusive. */
    static constexpr float kMaxPitch = 16.0f;

    cAEStackScanner(tStackTable* stackMap, tStrokeTypes* strokeTypeMap, std::shared_ptr<iAESampleManager> manager,
                    const tKitPieceIds* kitPieceIds)
        : stackMap(stackMap), strokeTypeMap(strokeTypeMap), manager(std::move(manager)), kitPieceIds(kitPieceIds)
    {
    }
    /** Inserts the stacks of the keys recorded during the scan; a key stack that fails is traced and skipped. */
    ~cAEStackScanner();
    cAEStackScanner(const cAEStackScanner&) = delete;
    cAEStackScanner& operator=(const cAEStackScanner&) = delete;

    /** A stroke's stack is built at once; a key's file is kept for the finishing step (the last one heard wins). */
    void onResourceFound(const std::string& folder, const std::string& name,
                         const cResourceFileHandle& handle) override;

    /** One stack file: its name, stroke text and content. */
    struct sFileRecord
    {
        std::string name;
        std::string stroke;
        std::string text;
    };
    /** Builds and stores the stack of record for id, transposed by keyOffset keys, unless one is stored. */
    void insertStack(const sFileRecord& record, int32_t id, int32_t keyOffset);
    /** Inserts the stack of sourceKey's file for targetKey. */
    void insertRangedStack(int32_t sourceKey, int32_t targetKey, int32_t id);

private:
    /** The finishing step: every key in range gets a stack from the nearest recorded key. */
    void insertKeyStacks();
    /** insertRangedStack that traces and skips a stack that cannot be built. */
    void tryInsertRangedStack(int32_t sourceKey, int32_t targetKey, int32_t id) noexcept;

    tStackTable* stackMap;
    tStrokeTypes* strokeTypeMap;
    std::shared_ptr<iAESampleManager> manager;
    const tKitPieceIds* kitPieceIds;
    std::map<int32_t, std::set<int32_t>> keysById;
    std::map<int32_t, std::map<int32_t, sFileRecord>> filesById;
};

/** The production factory of the services' sample-set scan: the real manager and the two scanners above. */
class cAESampleSetScannerFactory final : public iSampleSetScannerFactory
{
public:
    std::shared_ptr<iAESampleManager> createSampleManager() override;
    std::shared_ptr<iScanForResourcesAction> createKitPieceScanner(tKitPieceIds& ids) override;
    std::shared_ptr<iScanForResourcesAction> createStackScanner(tStackTable& stacks, tStrokeTypes& strokeTypes,
                                                                const std::shared_ptr<iAESampleManager>& manager,
                                                                const tKitPieceIds& ids) override;
    /** Shows the alerts the scan's stacks collected. */
    void scanFinished() override;
};

/** Installs cAESampleSetScannerFactory unless a factory is installed (the instance's boot calls it). */
void installSampleSetScanners();
