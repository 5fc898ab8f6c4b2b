/*
 * Forwards store calls to the store it was given and changes the timing of a single lookup. A test
 * first arms it with beforeNextFindReturns and then runs the code under test against it, and find
 * checks on each call whether the armed name is being asked for. The armed name and callback are
 * all the state added here. They are plain members without a lock, so arming and finding belong on
 * one thread.
 */
#pragma once
// A store that passes every call to a real one, except that one lookup of one name can go stale: the lookup's
// answer is taken, then something else runs (another maker creating the object and writing it), and the caller
// gets the answer from before. That is the moment two makers of one missing object meet, made happen every time.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/Model.h"

namespace ModelTest
{
// Objects, listeners and handles live in the inner store, so a change made directly on that store
// is seen through this one and the other way round.
class cStaleFindStore final : public Model::iStore
{
public:
    // The inner store must not be null, because the methods dereference it unchecked. A new
    // wrapper is unarmed, as fMeanwhile starts empty.
    explicit cStaleFindStore(Model::pStore inner) : fInner(std::move(inner)) {}

    /** The next find of name runs meanwhile after looking the name up and before returning what it found. */
    void beforeNextFindReturns(const std::string& name, std::function<void()> meanwhile)
    {
        // There is room for one armed lookup, so arming again before it has fired replaces both
        // the name and the callback.
        fName = name;
        fMeanwhile = std::move(meanwhile);
    }

    int find(const char* name) override
    {
        // The lookup has to come before the callback. For a missing object this id is -1, and it
        // stays -1 even if the callback creates that object.
        const int id = fInner->find(name);
        // An empty callback means unarmed. The null test must precede the comparison, since
        // comparing a std::string with a null pointer is undefined. A lookup of another name
        // leaves the wrapper armed.
        if (fMeanwhile && name != nullptr && fName == name)
        {
            // The callback is moved out and the member cleared before it runs, so it may look up
            // the same name through this store without calling itself again. Because the clearing
            // comes first, a callback may also arm the next lookup without losing it. A moved-from
            // std::function has an unspecified value, hence the explicit nullptr.
            const std::function<void()> meanwhile = std::move(fMeanwhile);
            fMeanwhile = nullptr;
            meanwhile();
        }
        return id;
    }

    // Goes straight to the inner store, so a create that follows a stale find meets whatever the
    // callback has made there.
    int create(const char* name, int type) override { return fInner->create(name, type); }
    int getMaxObjects() override { return fInner->getMaxObjects(); }
    int getObjectCount() override { return fInner->getObjectCount(); }
    int getLiveObjectCount() override { return fInner->getLiveObjectCount(); }
    const char* getName(int id) override { return fInner->getName(id); }
    void getName(int id, std::string& out) override { fInner->getName(id, out); }
    int getType(int id) override { return fInner->getType(id); }
    void setFloat(int id, float value) override { fInner->setFloat(id, value); }
    float getFloat(int id) override { return fInner->getFloat(id); }
    void setString(int id, const char* data, int length) override { fInner->setString(id, data, length); }
    int copyString(int id, char* destination, int maximum) override
    {
        return fInner->copyString(id, destination, maximum);
    }
    void getString(int id, std::string& out) override { fInner->getString(id, out); }
    int getStringSize(int id) override { return fInner->getStringSize(id); }
    // The comparison takes place in the inner store at the time of this call, not against anything
    // remembered from the stale lookup.
    Model::eCompareAndSet compareAndSetString(int id, const char* expected, int expectedLength, const char* data,
                                              int length) override
    {
        return fInner->compareAndSetString(id, expected, expectedLength, data, length);
    }
    void addListener(const Model::ObserverHandle& handle, int id, int userId, Model::iObserver* observer,
                     bool forceDirect) override
    {
        fInner->addListener(handle, id, userId, observer, forceDirect);
    }
    void removeListener(const Model::ObserverHandle& handle, int id, int userId, Model::iObserver* observer) override
    {
        fInner->removeListener(handle, id, userId, observer);
    }
    void enableListener(const Model::ObserverHandle& handle, int id, int userId, bool enable,
                        Model::iObserver* observer) override
    {
        fInner->enableListener(handle, id, userId, enable, observer);
    }
    int deliverQueued(const Model::ObserverHandle& handle) override { return fInner->deliverQueued(handle); }
    int countQueued(const Model::ObserverHandle& handle) override { return fInner->countQueued(handle); }
    // The handle comes from the inner store, so it can be used with either store object.
    Model::ObserverHandle createObserverHandle(Model::iObserver* observer, bool direct, int maxListeners) override
    {
        return fInner->createObserverHandle(observer, direct, maxListeners);
    }
    Model::ObjectClaims createObjectClaims() override { return fInner->createObjectClaims(); }
    Model::iObjectClaims* swapObjectClaimScope(Model::iObjectClaims* claims) override
    {
        return fInner->swapObjectClaimScope(claims);
    }
    void keepObject(int id) override { fInner->keepObject(id); }
    // Uses the inner store's own lookup rather than find above, so it does not fire the armed
    // callback even for the armed name.
    int findAndKeep(const char* name) override { return fInner->findAndKeep(name); }
    int getInstanceCount() override { return fInner->getInstanceCount(); }
    void getFloatAllInstances(int id, std::vector<float>& out) override { fInner->getFloatAllInstances(id, out); }
    void getStringAllInstances(int id, std::vector<std::string>& out) override
    {
        fInner->getStringAllInstances(id, out);
    }
    void setFloatAllInstances(int id, float value) override { fInner->setFloatAllInstances(id, value); }
    void setStringAllInstances(int id, const char* text) override { fInner->setStringAllInstances(id, text); }
    void setMonitor(bool on, const std::vector<std::string>* watch) override { fInner->setMonitor(on, watch); }
    bool enableMonitor(bool on) override { return fInner->enableMonitor(on); }
    bool isMonitored(int id) override { return fInner->isMonitored(id); }
    bool isMonitorOn() noexcept override { return fInner->isMonitorOn(); }
    int getMonitorSetCount() override { return fInner->getMonitorSetCount(); }
    int getMonitorGetCount() override { return fInner->getMonitorGetCount(); }
    void resetMonitorSetCount() override { fInner->resetMonitorSetCount(); }
    void resetMonitorGetCount() override { fInner->resetMonitorGetCount(); }
    std::shared_ptr<Model::iMidiScratchPad> getMidiScratchPad() override { return fInner->getMidiScratchPad(); }
    void* getUserPointer(const std::string& key) override { return fInner->getUserPointer(key); }
    void setUserPointer(const std::string& key, void* pointer) override { fInner->setUserPointer(key, pointer); }

private:
    Model::pStore fInner;
    // Has a meaning only while fMeanwhile is set; the old name stays here after the callback has
    // fired.
    std::string fName;
    std::function<void()> fMeanwhile;
};
} // namespace ModelTest
