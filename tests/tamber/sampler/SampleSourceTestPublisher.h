#pragma once
// A publisher of samples to sampler blocks for tests, running the window's
// hand-shake over the registry: per list object a record with a written flag,
// two holder places, the index of the place that receives the next list and
// a pending holder; the acknowledgement arrives as a change of the count
// object through a queued handle (flush delivers it on the test's thread).

#include <map>
#include <memory>
#include <string>

#include "platform/model/Model.h"
#include "tamber/audiosample/TamberAudioSample.h"
#include "tamber/sampler/SampleSourceHandOver.h"

namespace BlockTest
{

/** A mono or stereo sample of the given planar values. */
inline std::shared_ptr<const Vantor::cAudioSample> makeSample(const std::vector<float>& planar, int channels)
{
    return std::make_shared<Vantor::cAudioSample>(planar, channels, 44100, false);
}

class cSampleSourceTestPublisher : public Model::iObserver
{
public:
    /** A scoped publication of one sample to one list object (empty: no sample). */
    struct cHolder
    {
        std::shared_ptr<const Vantor::cAudioSample> fSample;
        Block::cSampleSourceToken fToken;
    };

    struct cRecord
    {
        int fListId = -1;
        bool fWritten = false;
        cHolder fPlaces[2];
        int fIndex = 0;
        cHolder fPending;
        bool fHasPending = false;
    };

    cSampleSourceTestPublisher(const Model::pStore& store, Block::cSampleSourceHandOver& registry)
        : fStore(store), fRegistry(registry)
    {
        fHandle = fStore->createObserverHandle(this, false, -1);
    }

    ~cSampleSourceTestPublisher() override
    {
        for (auto& [countId, record] : fRecords)
        {
            fStore->removeListener(fHandle, countId, 0, this);
            releaseHolder(record.fPlaces[0]);
            releaseHolder(record.fPlaces[1]);
            releaseHolder(record.fPending);
        }
        fHandle.reset();
    }

    /** "swapWavData": publishes sample (null = no sample) to list object listName. */
    void swap(const std::shared_ptr<const Vantor::cAudioSample>& sample, const std::string& listName)
    {
        const int listId = fStore->find(listName.c_str());
        const int countId = fStore->find((listName + "Count").c_str());
        if (listId < 0 || countId < 0)
            return;
        cHolder holder;
        if (sample)
        {
            holder.fSample = sample;
            holder.fToken = fRegistry.publish(sample, fStore.get(), listId);
        }
        auto found = fRecords.find(countId);
        if (found == fRecords.end())
        {
            fStore->addListener(fHandle, countId, 0, this, false);
            found = fRecords.emplace(countId, cRecord{}).first;
            found->second.fListId = listId;
        }
        cRecord& record = found->second;
        releaseHolder(record.fPending);
        record.fPending = holder;
        record.fHasPending = true;
        if (!record.fWritten)
            publish(record);
    }

    /** Delivers queued acknowledgements; returns how many arrived. */
    int flush() { return fStore->deliverQueued(fHandle); }

    void objectChanged(int id, int) override
    {
        const auto found = fRecords.find(id);
        if (found == fRecords.end())
            return;
        cRecord& record = found->second;
        if (!record.fWritten)
            return;
        record.fWritten = false;
        record.fIndex ^= 1;
        releaseHolder(record.fPlaces[record.fIndex]);
        ++fAcknowledgements;
        if (record.fHasPending)
            publish(record);
    }

    /** The record of list object listName (null when none). */
    const cRecord* getRecord(const std::string& listName)
    {
        const auto found = fRecords.find(fStore->find((listName + "Count").c_str()));
        return found == fRecords.end() ? nullptr : &found->second;
    }

    int getAcknowledgements() const { return fAcknowledgements; }
    int getWrites() const { return fWrites; }

private:
    void releaseHolder(cHolder& holder)
    {
        if (holder.fSample)
            fRegistry.release(holder.fToken);
        holder = cHolder{};
    }

    void publish(cRecord& record)
    {
        cHolder& inUse = record.fPlaces[record.fIndex ^ 1];
        record.fHasPending = false;
        if (record.fPending.fSample == inUse.fSample)
        {
            releaseHolder(record.fPending);
            return;
        }
        record.fWritten = true;
        releaseHolder(record.fPlaces[record.fIndex]);
        record.fPlaces[record.fIndex] = record.fPending;
        record.fPending = cHolder{};
        const std::string bytes = record.fPlaces[record.fIndex].fSample
                                      ? fRegistry.makeList(record.fPlaces[record.fIndex].fToken)
                                      : std::string();
        fStore->setString(record.fListId, bytes.data(), static_cast<int>(bytes.size()));
        ++fWrites;
    }

    Model::pStore fStore;
    Block::cSampleSourceHandOver& fRegistry;
    Model::ObserverHandle fHandle;
    std::map<int, cRecord> fRecords;
    int fAcknowledgements = 0;
    int fWrites = 0;
};

} // namespace BlockTest
