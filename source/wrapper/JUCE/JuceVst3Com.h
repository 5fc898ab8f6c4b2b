#pragma once
// The pieces of the VST 3 object model every object of the VST3 entry uses (JuceVst3Entry.cpp,
// JuceVst3HostCallRelay.cpp): handing out an interface, counting references, holding another object's interface.

#include <pluginterfaces/base/funknown.h>

#include <atomic>

/** Hands out face as object, with a reference, when asked is id; false otherwise (object untouched). */
template <typename tFace>
bool answerQuery(tFace* face, const Steinberg::TUID asked, const Steinberg::TUID id, void** object)
{
    if (!Steinberg::FUnknownPrivate::iidEqual(asked, id))
        return false;
    face->addRef();
    *object = face;
    return true;
}

/** The reference count of an object made with one reference; the last release deletes it. */
template <typename tObject>
class cComReferences
{
public:
    Steinberg::uint32 add() noexcept { return ++count; }
    Steinberg::uint32 drop(tObject* object) noexcept
    {
        const Steinberg::uint32 left = --count;
        if (left == 0)
            delete object;
        return left;
    }

private:
    std::atomic<Steinberg::uint32> count{1};
};

/** One interface of another object, with a reference held while this lives (null when the object has none). */
template <typename tInterface>
class cHeldInterface
{
public:
    cHeldInterface(Steinberg::FUnknown* object, const Steinberg::TUID iid)
    {
        if (object->queryInterface(iid, reinterpret_cast<void**>(&face)) != Steinberg::kResultOk)
            face = nullptr;
    }
    ~cHeldInterface()
    {
        if (face != nullptr)
            face->release();
    }
    cHeldInterface(const cHeldInterface&) = delete;
    cHeldInterface& operator=(const cHeldInterface&) = delete;

    tInterface* operator->() const noexcept { return face; }
    tInterface* get() const noexcept { return face; }
    explicit operator bool() const noexcept { return face != nullptr; }

private:
    tInterface* face = nullptr;
};
