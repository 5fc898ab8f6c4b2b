/*
 * Loads the map table into the filter and ties each filter parameter to a store float. The
 * constructor registers the parameter's index as the listener's user id and objectChanged hands
 * that index to setParam, so first values and later changes take the same path.
 */
#include "platform/midi/MidiFilterMapWithModel.h"

#include "utilities/CSVParser.h"
#include "utilities/Trace.h"

cMidiFilterMapWithModel::cMidiFilterMapWithModel(const Model::pStore& store, const std::string& prefix,
                                                 const std::string& table)
    : fFilter(store, prefix), fStore(store)
{
    const cCSVParser rows(table.c_str(), -1, ',', '"', '\r', '\n');
    if (!fFilter->loadMapTable(rows))
        trace("MIDI filter map %s: unknown kit-piece slot in the map table; %zu entries loaded", prefix.c_str(),
              fFilter->getMasterMap().size());
    else if (fFilter->getMasterMap().empty())
        trace("MIDI filter map %s: the map table has no entries", prefix.c_str());

    fHandle = fStore->createObserverHandle(this, false, -1);
    fSampleRateId = fStore->find("SampleRate");
    if (fSampleRateId < 0)
    {
        fSampleRateId = fStore->create("SampleRate", Model::kTypeFloat);
        fStore->setFloat(fSampleRateId, 44100.0f);
    }
    for (int32_t i = 0; i < fFilter->getParamCount(); ++i)
    {
        cRZParamInfo info;
        fFilter->getParamInfo(i, info);
        const std::string name = prefix + info.fName;
        int id = fStore->find(name.c_str());
        if (id < 0)
        {
            id = fStore->create(name.c_str(), Model::kTypeFloat);
            fStore->setFloat(id, 0.0f);
        }
        // The listener for this parameter goes to the shared object; the prefixed one found or
        // made above stays unbound.
        if (i == cRZMidiFilterEdrummingandCustomMapping::kSampleRateParam)
            id = fSampleRateId;
        fStore->addListener(fHandle, id, i, nullptr, false);
        // Applies the current value at once, so the filter does not wait for a first change.
        objectChanged(id, i);
    }
}

void cMidiFilterMapWithModel::objectChanged(int id, int userId) { fFilter->setParam(userId, fStore->getFloat(id)); }

cMidiFilterMapWithModel::~cMidiFilterMapWithModel()
{
    // The store made this handle, so it goes while the store is still held.
    fHandle.reset();
    fStore.reset();
}
