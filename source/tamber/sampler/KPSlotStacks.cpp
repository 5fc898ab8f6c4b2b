// A slot's routing ("ChannelMixer"), the switching of its stacks when a
// kit-piece selection or its player set changes, and the engine's idle tick
// that follows the switches and measures the loading progress.

#include <algorithm>
#include <cstring>

#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/sampler/KPSlotParams.h"
#include "utilities/AudioThreadMark.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{
constexpr const char* kInvalidMixer = "Invalid Channel-Mixer";
/** Bytes of "ChannelMixer" text read, the terminator included. */
constexpr int32_t kMixerTextSize = 255;

// The player a voice output lane belongs to: lane 0 the mono layer, lanes 2p - 1 and 2p player p.
int32_t playerOfLane(int32_t lane)
{
    // Integer division pairs the lanes: lanes 1 and 2 give player 1, lanes 15 and 16 give (15 - 1)
    // / 2 + 1 = 8 and (16 - 1) / 2 + 1 = 8. Lane 0 needs its own case because it stands alone.
    return lane == 0 ? 0 : (lane - 1) / 2 + 1;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal integer by the C library's atoi rules (leading white space, a sign, digits up to the first
// other byte; nothing readable is 0), held at +/-1e9 instead of overflowing.
int32_t readInteger(const char* begin, const char* end)
{
    while (begin < end && isSpace(*begin))
        ++begin;
    bool negative = false;
    if (begin < end && (*begin == '+' || *begin == '-'))
        negative = *begin++ == '-';
    int64_t value = 0;
    // The limit is applied after every digit, so value never exceeds 1e9 before the next step and
    // value * 10 + 9 stays far inside int64_t. The result, negated or not, then fits int32_t.
    for (; begin < end && *begin >= '0' && *begin <= '9'; ++begin)
        value = std::min<int64_t>(value * 10 + (*begin - '0'), 1000000000);
    return static_cast<int32_t>(negative ? -value : value);
}

bool sameFlags(const int32_t (&a)[kKPSlotPlayers], const int32_t (&b)[kKPSlotPlayers])
{
    // The parameters are references to arrays, so sizeof(a) covers all nine flags; plain pointer
    // parameters would compare only a pointer's worth of bytes.
    return std::memcmp(a, b, sizeof(a)) == 0;
}
} // namespace

bool parseChannelMixer(const char* text, int32_t length, int32_t (&map)[kKPSlotChannels]) noexcept
{
    // The length is tested before text[0] is read, so a buffer nothing was copied into is never
    // looked at.
    if (text == nullptr || length <= 0 || text[0] == '\0')
    {
        for (int32_t k = 0; k < kKPSlotChannels; ++k)
            map[k] = k;
        return true;
    }
    for (int32_t& entry : map)
        entry = -1;
    int32_t count = 0;
    int32_t start = 0;
    for (int32_t i = 0; i < length && text[i] != '\0' && count < kKPSlotChannels; ++i)
    {
        if (text[i] != ' ')
            continue;
        // Each space closes one entry, so "3  5 " yields 3, 0, 5: the empty stretch between the
        // two spaces reads as 0. "0 1" yields only column 0, because the 1 has no space after it
        // and its column stays -1.
        map[count++] = readInteger(text + start, text + i);
        start = i + 1;
    }
    for (int32_t k = 0; k < count; ++k)
        if (map[k] < -1 || map[k] >= kKPSlotChannels)
            return false;
    return true;
}

void cAEKPSlotParams::UpdateChannelMixer(int32_t id)
{
    char text[kMixerTextSize];
    // The clamp keeps the parser inside text whatever length comes back; a result of 0 or below
    // leads to the identity routing.
    const int32_t copied = std::clamp(fStore->copyString(id, text, kMixerTextSize), 0, kMixerTextSize);
    int32_t map[kKPSlotChannels];
    if (!parseChannelMixer(text, copied, map))
    {
        if (fConstructing)
            TRACED_THROW(xRZFormatException(kInvalidMixer));
        // A refused text leaves the routing as it was.
        if (isAudioThread())
            fFailures.note(kInvalidMixer);
        else
            trace("KPSlot %s: %s", fSlot->fName.c_str(), kInvalidMixer);
        return;
    }

    // The new routing is built whole before any of it is published.
    int32_t output[kKPSlotChannels];
    // The extra last element is never filled, so a list always ends in -1 and a reader can walk it
    // without knowing its length.
    int32_t extra[kKPSlotChannels][kKPSlotChannels + 1];
    int32_t players[kKPSlotPlayers] = {};
    for (int32_t m = 0; m < kKPSlotChannels; ++m)
    {
        output[m] = -1;
        std::fill(std::begin(extra[m]), std::end(extra[m]), -1);
    }
    for (int32_t k = 0; k < kKPSlotChannels; ++k)
    {
        const int32_t m = map[k];
        if (m == -1)
            continue;
        if (output[m] != -1)
        {
            // The lane already goes somewhere: that channel becomes one of its further outputs.
            int32_t* const list = extra[m];
            int32_t free = 0;
            while (free < kKPSlotChannels && list[free] != -1)
                ++free;
            if (free < kKPSlotChannels)
                list[free] = output[m];
        }
        // The latest column takes the lane's main output and the previous one moves to the extras.
        // If columns 0, 3 and 5 all read lane 2 and their channels are not -1, output[2] ends as
        // fChannelMap[5] and extra[2] begins with fChannelMap[0], fChannelMap[3].
        output[m] = fSlot->fChannelMap[k];
        players[playerOfLane(m)] = 1;
    }

    for (int32_t k = 0; k < kKPSlotChannels; ++k)
    {
        fMixerMap[k] = map[k];
        fOutputChannel[k] = output[k];
        for (int32_t e = 0; e <= kKPSlotChannels; ++e)
            fExtraOutputs[k][e] = extra[k][e];
    }
    // Stays false only when every column is -1, as with the text "-1 ".
    bool routed = false;
    for (int32_t p = 0; p < kKPSlotPlayers; ++p)
    {
        OrboThreads::atomicSet(&fPlayerEnabled[p], players[p]);
        routed = routed || players[p] != 0;
    }
    fRouted = routed;
    // The stacks are re-taken with the new players by the next idle tick.
}

void cAEKPSlotParams::UpdateStacksPointer(int32_t kind, const int32_t* players)
{
    const int32_t newId = selectedId(kind);
    const int32_t oldId = currentId(kind);
    if (players == nullptr && newId == oldId)
        return;
    // One copy of the flags serves the whole switch. UpdateChannelMixer may change fPlayerEnabled
    // meanwhile, yet every stack is taken with the same set that is recorded in fHeldPlayers for
    // the later release.
    int32_t take[kKPSlotPlayers];
    if (players != nullptr)
        std::copy(players, players + kKPSlotPlayers, take);
    else
        copyPlayerFlags(take);

    cTraceScope scope(gTraceFlag);
    if (gTraceFlag)
        scope.enter("UpdateStacksPointer from %d to %d", static_cast<int>(oldId), static_cast<int>(newId));
    const int32_t strokes = static_cast<int32_t>(fSlot->fStrokeTypeIds.size());
    // Taking the new stacks before the old ones go keeps the samples both share resident.
    for (int32_t s = 0; s < strokes; ++s)
        if (const std::shared_ptr<iMultiSample> stack = stackOf(newId, s))
        {
            stack->ChangeUseCount(+1, take);
            // The head is requested apart from the remaining frames because the loading progress
            // waits for heads alone: UpdateLoadingState tests its items with headsOnly set.
            stack->RequestRange(3, 0, kAESampleHeadFrames, take);
            stack->RequestRange(4, kAESampleHeadFrames, -1, take);
        }
    // Before the first switch of a kind nothing has been taken, so there is nothing to give back.
    // When only the player set changed, oldId equals newId and the same stacks get +1 with the new
    // flags, then -1 with the old ones.
    if (fHolding[kind])
        for (int32_t s = 0; s < strokes; ++s)
            if (const std::shared_ptr<iMultiSample> stack = stackOf(oldId, s))
                stack->ChangeUseCount(-1, fHeldPlayers[kind]);
    // Must follow the release above, which still needs the flags of the previous take.
    std::copy(take, take + kKPSlotPlayers, fHeldPlayers[kind]);
    fHolding[kind] = true;
    // Stores the id read at the start rather than reading the selection again. If the selection
    // moved on during the switch, the two ids differ and the next tick switches once more.
    OrboThreads::atomicSet(&fCurrentId[kind], newId);
    if (fOwner != nullptr)
        fOwner->OnStacksChanged();
}

void cAEKPSlotParams::FollowSelections()
{
    // All four kinds are compared with one snapshot. UpdateStacksPointer reads the selected id
    // itself, so a new player set and a new selection arriving together are handled in a single
    // switch.
    int32_t players[kKPSlotPlayers];
    copyPlayerFlags(players);
    for (int32_t kind = 0; kind < kKPSlotKinds; ++kind)
    {
        // Stacks held with another player set are taken again with the new one (and released with the old).
        if (fHolding[kind] && !sameFlags(players, fHeldPlayers[kind]))
            UpdateStacksPointer(kind, players);
        else
            UpdateStacksPointer(kind);
    }
}

// Items are numbered by kind, then by stroke, skipping id 0 and strokes without a stack.
// IsLoadItemReady walks in the same order with the same skips; the two must stay alike or item
// numbers would point at other stacks.
int32_t cAEKPSlotParams::GetLoadItemCount()
{
    int32_t count = 0;
    const int32_t strokes = static_cast<int32_t>(fSlot->fStrokeTypeIds.size());
    for (int32_t kind = 0; kind < kKPSlotKinds; ++kind)
    {
        const int32_t id = selectedId(kind);
        if (id == 0)
            continue;
        for (int32_t s = 0; s < strokes; ++s)
            if (stackOf(id, s))
                ++count;
    }
    return count;
}

// Item n is the n-th existing stack, counted from 0. If kind 0 has stacks for strokes 0 and 2 and
// kind 1 has one for stroke 0, item 2 is kind 1, stroke 0. A number past the last stack gives
// false.
bool cAEKPSlotParams::IsLoadItemReady(int32_t item, bool headsOnly)
{
    if (item < 0)
        return false;
    int32_t index = 0;
    int32_t kind = 0;
    int32_t stroke = 0;
    // The remembered item, kind and stroke belong together and hold only while the item list is
    // unchanged, which is why a new pass in UpdateLoadingState sets them to 0. An item before the
    // remembered one is searched from the beginning.
    if (item >= fLoadWalkItem)
    {
        // Resume at the item found last instead of walking from the first again.
        index = fLoadWalkItem;
        kind = fLoadWalkKind;
        stroke = fLoadWalkStroke;
    }
    const int32_t strokes = static_cast<int32_t>(fSlot->fStrokeTypeIds.size());
    // stroke is reset only when moving to the next kind, so a resumed walk can enter its first
    // kind midway.
    for (; kind < kKPSlotKinds; ++kind, stroke = 0)
    {
        const int32_t id = selectedId(kind);
        if (id == 0)
            continue;
        for (; stroke < strokes; ++stroke)
        {
            const std::shared_ptr<iMultiSample> stack = stackOf(id, stroke);
            if (!stack)
                continue;
            if (index < item)
            {
                ++index;
                continue;
            }
            // Saved only once the item is found; a search that runs off the end leaves the earlier
            // position usable.
            fLoadWalkItem = index;
            fLoadWalkKind = kind;
            fLoadWalkStroke = stroke;
            int32_t players[kKPSlotPlayers];
            copyPlayerFlags(players);
            int32_t heads = 0;
            int32_t whole = 0;
            int32_t total = 0;
            stack->GetLoadState(&heads, &whole, &total, players, false);
            // A total of 0 counts as ready, so a stack with nothing to load for these players
            // cannot hold the progress back.
            return headsOnly ? total <= heads : total <= whole;
        }
    }
    return false;
}

void publishStacksChanged(Model::iStore& store, const cAEStackStatusIds& ids)
{
    if (ids.fResetCounterId == -1)
        return;
    // The counter is raised by one rather than set to a fixed value, so each switch leaves a
    // different number behind. The progress of 0 and loading flag of 1 written below are what make
    // UpdateLoadingState begin a new pass.
    store.setFloat(ids.fResetCounterId, store.getFloat(ids.fResetCounterId) + 1.0f);
    if (ids.fLoadingProgressId >= 0)
        store.setFloat(ids.fLoadingProgressId, 0.0f);
    if (ids.fLoadingDataId >= 0)
        store.setFloat(ids.fLoadingDataId, 1.0f);
}

void runKitPieceIdleTick(std::mutex& tickMutex, const tKPSlotList& slots, Model::iStore& store,
                         const cAEStackStatusIds& ids, iTamberGlobals* globals)
{
    std::lock_guard<std::mutex> lock(tickMutex);
    for (const std::shared_ptr<cAEKPSlotParams>& slot : slots)
        while (const std::optional<cAudioThreadFailure> failure = slot->takeAudioThreadFailure())
            trace("KPSlot %s: %s (%d refused so far)", slot->slot().fName.c_str(), failure->text.c_str(),
                  static_cast<int>(failure->count));
    // Runs before the loading step, so that a switch made in this tick is seen by
    // UpdateLoadingState right away.
    for (const std::shared_ptr<cAEKPSlotParams>& slot : slots)
        slot->FollowSelections();
    UpdateLoadingState(slots, store, ids, globals);
}

// The two store values are the state of the procedure. Loading flag 0 means finished, and progress
// is held at 1. With the flag set, progress 0 starts a pass, a value between 0 and 1 continues it,
// and 1 waits for the sample manager before the flag is cleared.
void UpdateLoadingState(const tKPSlotList& slots, Model::iStore& store, const cAEStackStatusIds& ids,
                        iTamberGlobals* globals)
{
    if (ids.fLoadingDataId < 0 || ids.fLoadingProgressId < 0)
        return;
    const float loadingData = store.getFloat(ids.fLoadingDataId);
    const float progress = store.getFloat(ids.fLoadingProgressId);
    if (loadingData == 0.0f)
    {
        if (progress != 1.0f)
            store.setFloat(ids.fLoadingProgressId, 1.0f);
        return;
    }
    if (progress == 1.0f)
    {
        const std::shared_ptr<iAESampleManager> manager = globals != nullptr ? globals->getSampleManager() : nullptr;
        // Without a manager there is nothing to wait for, so the flag is cleared at once.
        if (!manager || manager->IsIdle())
            store.setFloat(ids.fLoadingDataId, 0.0f);
        return;
    }

    if (progress == 0.0f)
    {
        // A new pass: every slot counts its items afresh.
        for (const std::shared_ptr<cAEKPSlotParams>& slot : slots)
        {
            cAEKPSlotParams& s = *slot;
            s.fLoadDoneCount = 0;
            // Limited to the size of fLoadDone; stacks beyond 1024 are neither tested nor part of
            // the share.
            s.fLoadItemCount = std::min(s.GetLoadItemCount(), kKPSlotMaxLoadItems);
            s.fLoadCursor = 0;
            s.fLoadWalkItem = 0;
            s.fLoadWalkKind = 0;
            s.fLoadWalkStroke = 0;
            std::fill(s.fLoadDone, s.fLoadDone + s.fLoadItemCount, uint8_t{0});
        }
        // Any value above 0 keeps the next tick from starting over, even if no item is ready yet.
        // The local progress remains 0, so the first share above 0 is still written at the end.
        store.setFloat(ids.fLoadingProgressId, 0.001f);
    }

    int64_t total = 0;
    int64_t done = 0;
    for (const std::shared_ptr<cAEKPSlotParams>& slot : slots)
    {
        cAEKPSlotParams& s = *slot;
        const int32_t count = s.fLoadItemCount;
        if (count > 0)
        {
            int32_t item = std::clamp(s.fLoadCursor, 0, count - 1);
            int32_t tested = 0;
            // Items already done are passed over without using up the 32 tests, and visited ends
            // the loop after one full round. With 100 items, none of them ready, the first tick
            // tests 0 to 31 and the fourth tests 96 to 99 and then 0 to 27.
            for (int32_t visited = 0; visited < count && tested < kKPSlotLoadTestsPerTick; ++visited)
            {
                if (s.fLoadDone[item] == 0)
                {
                    ++tested;
                    if (s.IsLoadItemReady(item, true))
                    {
                        s.fLoadDone[item] = 1;
                        ++s.fLoadDoneCount;
                    }
                }
                item = item + 1 < count ? item + 1 : 0;
            }
            // The next tick goes on where this one stopped.
            s.fLoadCursor = item;
        }
        total += count;
        done += s.fLoadDoneCount;
    }
    // No items at all counts as complete, which also avoids dividing by zero. When done equals
    // total the quotient is exactly 1, as the equality test on progress above requires.
    const float reached = total == 0 ? 1.0f : static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
    // Progress only rises within a pass: 30 of 40 items ready gives 0.75, and an equal or lower
    // share writes nothing.
    if (progress < reached)
        store.setFloat(ids.fLoadingProgressId, reached);
}

} // namespace Block
