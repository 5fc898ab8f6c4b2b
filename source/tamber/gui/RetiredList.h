#pragma once
// Objects the window let go of while they still ran (a deleted job, an older
// download): destroying one then would cancel it or pull its thread out from
// under it, so each is kept here until it has ended and destroyed at a later
// idle, or waited for at the window's teardown. Message thread only.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

template <typename tOwner>
class cRetiredList
{
public:
    /** Keeps owner until a release finds it ended. */
    void add(tOwner owner) { fItems.push_back(std::move(owner)); }
    /** Destroys every item for which isRunning gives false; the others stay, in order. */
    template <typename tIsRunning>
    void releaseEnded(tIsRunning&& isRunning)
    {
        fItems.erase(std::remove_if(fItems.begin(), fItems.end(), [&](const tOwner& item) { return !isRunning(item); }),
                     fItems.end());
    }
    /** Destroys every item, running or not. */
    void clear() { fItems.clear(); }
    size_t size() const noexcept { return fItems.size(); }
    bool empty() const noexcept { return fItems.empty(); }
    auto begin() const noexcept { return fItems.begin(); }
    auto end() const noexcept { return fItems.end(); }

private:
    std::vector<tOwner> fItems;
};
