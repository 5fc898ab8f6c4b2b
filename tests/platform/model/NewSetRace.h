#pragma once
// Two threads putting a member each into one set that does not exist yet, at the same moment, round after round:
// the harness of the tests that making a set never empties what the other thread put in.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/model/ModelSets.h"

namespace ModelTest
{
/**
 * Round after round, mine(round) runs on this thread while another thread, after a spin that varies with the round
 * (up to maxSpin), adds "<otherSide><round>" to the set "New<round>". Returns how many of the two members of the
 * rounds' "Set_New<round>" sets were lost.
 */
template <typename Mine>
int membersLostInNewSets(const Model::pStore& store, int rounds, const char* otherSide, int maxSpin, Mine mine)
{
    std::atomic<int> go{-1};
    std::atomic<int> done{-1};
    std::thread other([&] {
        for (int round = 0; round < rounds; ++round)
        {
            while (go.load() < round)
            {
            }
            // Starting at varying moments of this thread's call.
            for (volatile int spin = 0; spin < (round * 37) % maxSpin; spin = spin + 1)
            {
            }
            Model::addToSet(store, "New" + std::to_string(round), otherSide + std::to_string(round));
            done.store(round);
        }
    });
    int lost = 0;
    for (int round = 0; round < rounds; ++round)
    {
        go.store(round);
        mine(round);
        while (done.load() < round)
        {
        }
        const std::vector<int32_t> members =
            Model::readSetMembers(store, store->find(("Set_New" + std::to_string(round)).c_str()));
        lost += 2 - static_cast<int>(members.size());
    }
    other.join();
    return lost;
}
} // namespace ModelTest
