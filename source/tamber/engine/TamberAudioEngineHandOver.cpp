/*
 * Passes a root between two threads through a single slot, with a token text in the store as the
 * signal. Publishing fills the slot and writes the text; the other side parses that text and
 * trades the token for the root. Roots that are replaced or retired are moved into locals under
 * the mutex and destroyed after it is released, so block destructors do not run with it held.
 */
#include "tamber/engine/TamberAudioEngineHandOver.h"

#include <charconv>
#include <stdexcept>
#include <utility>

#include "platform/blocks/BlockDriveManager.h"
#include "utilities/Exceptions.h"

namespace Block
{

namespace
{

constexpr std::string_view kTokenPrefix = "root:";

} // namespace

pAudioRoot makeAudioRootServices(const Model::pStore& store)
{
    if (!store)
        TRACED_THROW(std::invalid_argument("makeAudioRootServices: no store"));
    // fRoot stays null here; the caller must set it before publish, which throws without it.
    auto root = std::make_shared<cAudioRoot>();
    root->fObjects = store->createObjectClaims();
    root->fObserverHandle = store->createObserverHandle(nullptr, false, kAudioRootObserverListeners);
    root->fParamObserverHandle = store->createObserverHandle(nullptr, false, kAudioRootParamListeners);
    root->fDriveManager = std::make_shared<cDriveManager>();
    return root;
}

cAudioRootHandOver::cAudioRootHandOver(const Model::pStore& store) : fStore(store)
{
    if (!fStore)
        TRACED_THROW(std::invalid_argument("cAudioRootHandOver: no store"));
    fPtrId = fStore->create("AudioRootPtr", Model::kTypeString);
}

cAudioRootHandOver::~cAudioRootHandOver() = default;

uint64_t cAudioRootHandOver::publish(pAudioRoot root)
{
    if (!root || !root->fRoot)
        TRACED_THROW(std::invalid_argument("cAudioRootHandOver::publish: no root"));
    pAudioRoot superseded;
    std::deque<pAudioRoot> retired;
    uint64_t token = 0;
    {
        // Token, slot and store text change under one lock, so concurrent publishers cannot leave
        // the text naming an older token than the slot holds.
        OrboThreads::MutexLock lock(fMutex);
        token = fNextToken++;
        superseded = std::exchange(fPending, std::move(root));
        fPendingToken = token;
        retired.swap(fRetired);
        const std::string text = formatToken(token);
        fStore->setString(fPtrId, text.c_str(), -1);
    }
    return token; // the root it replaced, never adopted, and the retired ones die here, outside the lock
}

uint64_t cAudioRootHandOver::publish(const pBlock& root)
{
    // A null root is still refused: the wrapper's empty fRoot makes the other overload throw.
    auto plain = std::make_shared<cAudioRoot>();
    plain->fRoot = root;
    return publish(std::move(plain));
}

pAudioRoot cAudioRootHandOver::take(uint64_t token, uint64_t* takenToken)
{
    OrboThreads::MutexLock lock(fMutex);
    // Any token issued after the last one taken stands for the newest publication.
    if (!fPending || token <= fTakenToken || token >= fNextToken)
        return nullptr;
    // With tokens 1 and 2 published and none taken, take(1) returns the root of 2 and records 2.
    // Recording 1 would let token 2 match a later publication.
    fTakenToken = fPendingToken;
    if (takenToken)
        *takenToken = fPendingToken;
    return std::move(fPending);
}

void cAudioRootHandOver::retire(pAudioRoot root)
{
    if (!root)
        return;
    pAudioRoot oldest;
    {
        OrboThreads::MutexLock lock(fMutex);
        fRetired.push_back(std::move(root));
        // Each call adds one root, so removing one is enough: the fifth push evicts the first.
        if (fRetired.size() > kMaxRetiredRoots)
        {
            oldest = std::move(fRetired.front());
            fRetired.pop_front();
        }
    }
    // Nobody freed the retired roots for a while: the oldest dies here, outside the lock.
}

void cAudioRootHandOver::releaseRetired()
{
    std::deque<pAudioRoot> retired;
    {
        OrboThreads::MutexLock lock(fMutex);
        retired.swap(fRetired);
    }
}

std::optional<uint64_t> cAudioRootHandOver::readPublishedToken() const
{
    std::string text;
    // A value that no longer has the string type counts as no token.
    if (fStore->getType(fPtrId) != Model::kTypeString)
        return std::nullopt;
    fStore->getString(fPtrId, text);
    return parseToken(text);
}

size_t cAudioRootHandOver::getPendingCount() const
{
    OrboThreads::MutexLock lock(fMutex);
    return fPending ? 1 : 0;
}

size_t cAudioRootHandOver::getRetiredCount() const
{
    OrboThreads::MutexLock lock(fMutex);
    return fRetired.size();
}

std::string cAudioRootHandOver::formatToken(uint64_t token)
{
    return std::string(kTokenPrefix) + std::to_string(token);
}

std::optional<uint64_t> cAudioRootHandOver::parseToken(const std::string& text) noexcept
{
    // The bare prefix is refused too, so there is a character to test at first.
    if (text.size() <= kTokenPrefix.size() || text.compare(0, kTokenPrefix.size(), kTokenPrefix) != 0)
        return std::nullopt;
    const char* first = text.data() + kTokenPrefix.size();
    const char* last = text.data() + text.size();
    if (*first < '1' || *first > '9')
        return std::nullopt; // one spelling per token: no sign, no leading zero
    uint64_t token = 0;
    const auto [end, error] = std::from_chars(first, last, token);
    // "root:12x" fails because end stops at the x, and a number beyond 64 bits fails through
    // error.
    if (error != std::errc() || end != last || token == 0)
        return std::nullopt;
    return token;
}

} // namespace Block
