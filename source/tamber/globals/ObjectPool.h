#pragma once
// A pool of reusable objects that several threads borrow and give back: the
// first free object (lowest index) is lent, a new one is made only when all
// are out, and objects never move once made (a deque), so a lent object stays
// valid while others are added.
//
// A loan is a unique pointer whose deleter gives the object back instead of
// deleting it. The deleter holds a shared reference to the pool's state, not
// the pool's address, so a loan may outlive the pool object itself.
//
// Destroying the pool waits until every object lent to other threads has come
// back. Objects the destroying thread itself still holds cannot come back
// during that wait: they are traced as an error and not waited for; the
// state, and with it every object, is freed when the last of them returns.
//
// An optional return hook runs on the returning thread before the object is
// marked available, so the owner can put the object back into a clean state.
// It runs on the loan's own pointer, never through an index into the
// containers: another thread may be adding an object (and growing them) at the
// same time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "utilities/Trace.h"

template <typename T>
class cObjectPool
{
public:
    /** A lent object; destroying it gives the object back. */
    using tLoan = std::unique_ptr<T, std::function<void(T*)>>;
    /** Called with a returning object, on the returning thread, before it is available again. */
    using tReturnHook = std::function<void(T&)>;

    /** An empty pool; returnHook (may be empty) cleans objects that come back. */
    explicit cObjectPool(tReturnHook returnHook = tReturnHook()) : state(std::make_shared<cState>())
    {
        state->returnHook = std::move(returnHook);
    }

    /** Waits for the loans of other threads; see the header comment for loans of the destroying thread. */
    ~cObjectPool()
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        const std::thread::id self = std::this_thread::get_id();
        int32_t own = 0;
        for (size_t i = 0; i < state->objects.size(); ++i)
            own += (!state->available[i] && state->borrowers[i] == self) ? 1 : 0;
        if (own > 0)
            trace("cObjectPool: destroyed by a thread that still holds %d of its objects; not waiting for them, they "
                  "are freed when they come back",
                  static_cast<int>(own));
        state->returned.wait(lock, [&] { return state->inUse <= own; });
    }

    /** The first available object, else a new one made from args (an exception adds nothing and passes on). */
    template <typename... tArgs>
    tLoan acquireOrCreate(tArgs&&... args)
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        size_t index = 0;
        while (index < state->objects.size() && !state->available[index])
            ++index;
        if (index == state->objects.size())
        {
            state->objects.emplace_back(std::forward<tArgs>(args)...);
            state->available.push_back(0);
            state->borrowers.push_back(std::thread::id());
        }
        state->available[index] = 0;
        state->borrowers[index] = std::this_thread::get_id();
        ++state->inUse;
        std::shared_ptr<cState> shared = state;
        return tLoan(&state->objects[index], [shared, index](T* object) { shared->giveBack(object, index); });
    }

    /** How many objects the pool has made. */
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->objects.size();
    }
    /** How many objects are lent out. */
    int32_t inUse() const
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->inUse;
    }

    cObjectPool(const cObjectPool&) = delete;
    cObjectPool& operator=(const cObjectPool&) = delete;

private:
    struct cState
    {
        std::mutex mutex;
        std::deque<T> objects;
        std::deque<uint8_t> available;
        std::condition_variable returned;
        int32_t inUse = 0;
        std::deque<std::thread::id> borrowers; // who holds each lent object
        tReturnHook returnHook;

        // object is the loan's pointer (stable: a deque never moves its elements); index
        // is read only under the lock, where no other thread grows the containers.
        void giveBack(T* object, size_t index)
        {
            if (returnHook && object != nullptr)
            {
                try
                {
                    returnHook(*object);
                }
                catch (...)
                {
                    trace("cObjectPool: cleaning a returned object failed");
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                available[index] = 1;
                borrowers[index] = std::thread::id();
                --inUse;
            }
            returned.notify_all();
        }
    };

    std::shared_ptr<cState> state;
};
