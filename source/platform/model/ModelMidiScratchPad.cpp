/*
 * Forwards the pad's calls to its word ring.
 */
#include "platform/model/ModelMidiScratchPad.h"

namespace Model
{

void cMidiScratchPad::clear()
{
    // A null target drops the events; repeats until a pop finds none.
    while (ring.pop(kCapacity, nullptr) > 0)
    {
    }
}

int cMidiScratchPad::push(const uint64_t* event)
{
    return ring.push(1, event);
}

bool cMidiScratchPad::pop(uint64_t* out)
{
    return ring.pop(1, out) == 1;
}

int cMidiScratchPad::count()
{
    return ring.count();
}

} // namespace Model
