#include "utilities/OrboThreads.h"

#include <mutex>

namespace OrboThreads
{
struct Mutex::Region
{
    std::recursive_mutex mutex;
};
Mutex::Mutex() : region(new Region) {}
Mutex::~Mutex() { delete region; }
void Mutex::lock() { region->mutex.lock(); }
bool Mutex::tryLock() { return region->mutex.try_lock(); }
void Mutex::unlock() { region->mutex.unlock(); }
MutexLock::MutexLock(Mutex& mutex) : mutex(mutex) { mutex.lock(); }
MutexLock::~MutexLock() { mutex.unlock(); }
} // namespace OrboThreads
