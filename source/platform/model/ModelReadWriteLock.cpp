#include "platform/model/ModelReadWriteLock.h"

#include <chrono>
#include <thread>

namespace Model
{
namespace
{
// The read holds of the calling thread, newest first.
thread_local cReadHold* tReadHolds = nullptr;

uintptr_t threadTag() noexcept
{
    thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
}

void backOff(int round) noexcept
{
    if (round < 64)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}
} // namespace

bool cReadWriteLock::isReadByThisThread() const noexcept
{
    for (const cReadHold* h = tReadHolds; h != nullptr; h = h->next)
        if (h->lock == this)
            return true;
    return false;
}

int cReadWriteLock::readHoldsOfThisThread() const noexcept
{
    int count = 0;
    for (const cReadHold* h = tReadHolds; h != nullptr; h = h->next)
        if (h->lock == this)
            ++count;
    return count;
}

void cReadWriteLock::enterRead(cReadHold& hold) noexcept
{
    const uintptr_t me = threadTag();
    // A thread that already reads or writes goes straight in: a writer that
    // waits for it would otherwise wait forever.
    if (writer.load() == me || isReadByThisThread())
        readers.fetch_add(1);
    else
    {
        for (;;)
        {
            readers.fetch_add(1);
            const uintptr_t w = writer.load();
            if (w == 0)
                break;
            readers.fetch_sub(1);
            writer.wait(w);
        }
    }
    hold.lock = this;
    hold.next = tReadHolds;
    tReadHolds = &hold;
}

void cReadWriteLock::exitRead(cReadHold& hold) noexcept
{
    readers.fetch_sub(1);
    for (cReadHold** link = &tReadHolds; *link != nullptr; link = &(*link)->next)
        if (*link == &hold)
        {
            *link = hold.next;
            break;
        }
    hold.lock = nullptr;
    hold.next = nullptr;
}

void cReadWriteLock::enterWrite() noexcept
{
    const uintptr_t me = threadTag();
    if (writer.load() == me)
    {
        ++writeDepth;
        return;
    }
    // The read holds of a thread waiting here stay counted as readers, but the thread reads
    // nothing while it waits: they are parked, and a writer goes ahead past them. Two readers
    // that both want to write therefore never wait for each other.
    const int own = readHoldsOfThisThread();
    parkedReads.fetch_add(own);
    for (;;)
    {
        uintptr_t expected = 0;
        if (!writer.compare_exchange_strong(expected, me))
        {
            writer.wait(expected);
            continue;
        }
        // Arriving readers now back off; wait for those inside that are not parked.
        for (int round = 0; readers.load() != parkedReads.load(); ++round)
            backOff(round);
        parkedReads.fetch_sub(own);
        writeDepth = 1;
        return;
    }
}

void cReadWriteLock::exitWrite() noexcept
{
    if (--writeDepth > 0)
        return;
    writer.store(0);
    writer.notify_all();
}

} // namespace Model
