#pragma once
// Binds one e-drum mapping filter to the store: every filter parameter is a
// float object named prefix + parameter name, and each change of it reaches
// the filter's setParam through a queued handle. The filter's sample rate
// follows the engine's "SampleRate" instead of its own prefixed object. The
// owner delivers the handle (deliverQueued) before it uses the filter, so
// changes land between blocks of events, on the owner's thread.

#include <string>

#include "platform/midi/RZMidiFilterEdrumming.h"
#include "platform/model/Model.h"

class cMidiFilterMapWithModel : public Model::iObserver
{
public:
    /** Makes the filter, loads the master-map table text (CSV) and binds and applies every parameter. */
    cMidiFilterMapWithModel(const Model::pStore& store, const std::string& prefix, const std::string& table);
    void objectChanged(int id, int userId) override;
    ~cMidiFilterMapWithModel() override;

    cRZMidiFilterEdrummingandCustomMapping& filter() const noexcept { return *fFilter; }
    const Model::ObserverHandle& handle() const noexcept { return fHandle; }

private:
    pRZMidiFilterEdrummingandCustomMapping fFilter;
    Model::pStore fStore;
    Model::ObserverHandle fHandle;
    int fSampleRateId = -1;
};
