#pragma once
// Block members kept in step with float objects of the store. A derived block
// describes its members once, by index, through accessSyncedParam (name,
// type, default, and the write of a new value); the base makes the store
// objects under the block's prefix, registers them with the block's sets,
// listens to them on a queued handle of its own and copies every change into
// the member, then calls onSyncedParamChanged. Plain float arrays (one value
// per note or step) can be bound to numbered objects the same way.
//
// The handle is queued: changes made on any thread wait until the owner
// delivers them (deliverSyncedParams), normally at the start of its batch on
// the audio thread, so the members change only between batches. Delivery
// allocates nothing; the containers grow only while the block is built.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/model/Model.h"

class abcModelSyncedParameters : public Model::iObserver
{
public:
    /** Keeps store, prefix and the number of described members; nothing is made yet. */
    abcModelSyncedParameters(const Model::pStore& store, const std::string& prefix, int32_t count);
    /** Releases the handle (ending its listeners); no store object is removed. */
    ~abcModelSyncedParameters() override;

    abcModelSyncedParameters(const abcModelSyncedParameters&) = delete;
    abcModelSyncedParameters& operator=(const abcModelSyncedParameters&) = delete;

    /** Copies the store value of a synced member or bound float into its target and calls the hook. */
    void objectChanged(int id, int userId) override;

    /**
     * Makes the handle and the count store objects (an existing object keeps
     * its value), listens to them and pulls their values into the members.
     * Called once by the derived constructor, after its members exist.
     */
    void initSyncedParams(bool addToPrefixSet, bool addToStateSet);
    /**
     * Binds targets[0 … n-1] to objects prefix + format(i + 1, i) (made with
     * defaultValue when absent) and returns the user id of targets[0]; the
     * next elements have the following ids. Needs initSyncedParams first.
     */
    int32_t addSyncedFloatArray(bool addToPrefixSet, bool addToStateSet, float* targets, const char* format,
                                int32_t n, float defaultValue);

protected:
    /** After each copy: index (or bound user id), type (1 bool, 0 float, -1 none) and the object's id. Nothing here. */
    virtual void onSyncedParamChanged(int32_t index, int32_t type, int32_t id);
    /**
     * Serves the non-null pointers for member index: its name without the
     * prefix, its value, a new value (one byte for a boolean, a float
     * otherwise), its type (1 boolean, 0 float) and its default. Writes
     * nothing for an index it does not describe.
     */
    virtual void accessSyncedParam(int32_t index, const char** name, void* valueOut, const void* valueIn,
                                   int32_t* type, float* defaultValue) = 0;

    /** Delivers the handle's queued changes in this thread; returns how many it delivered. */
    int deliverSyncedParams();
    /** The base's own queued handle (empty before initSyncedParams). */
    const Model::ObserverHandle& getSyncedHandle() const noexcept { return fSyncedHandle; }
    /** The store ids: the synced members in index order, then every bound element in binding order. */
    const std::vector<int32_t>& getSyncedIds() const noexcept { return fSyncedIds; }
    /** The set name of the prefix: the prefix without its last character. */
    std::string getSyncedSetName() const;

    Model::pStore fSyncedStore;
    std::string fSyncedPrefix;
    int32_t fSyncedCount;

private:
    Model::ObserverHandle fSyncedHandle;
    std::vector<int32_t> fSyncedIds;
    std::map<int32_t, float*> fBindings;
};
