#include "tamber/engine/TamberAudioEngineHandOver.h"

#include <charconv>
#include <stdexcept>

#include "utilities/Exceptions.h"

namespace Block
{

namespace
{

constexpr std::string_view kTokenPrefix = "root:";

} // namespace

cAudioRootHandOver::cAudioRootHandOver(const Model::pStore& store) : fStore(store)
{
    if (!fStore)
        TRACED_THROW(std::invalid_argument("cAudioRootHandOver: no store"));
    fPtrId = fStore->create("AudioRootPtr", Model::kTypeString);
}

uint64_t cAudioRootHandOver::publish(const pBlock& root)
{
    if (!root)
        TRACED_THROW(std::invalid_argument("cAudioRootHandOver::publish: no root"));
    OrboThreads::MutexLock lock(fMutex);
    const uint64_t token = fNextToken++;
    fPending.emplace(token, root);
    const std::string text = formatToken(token);
    fStore->setString(fPtrId, text.c_str(), -1);
    return token;
}

pBlock cAudioRootHandOver::take(uint64_t token)
{
    pBlock root;
    std::map<uint64_t, pBlock> superseded;
    {
        OrboThreads::MutexLock lock(fMutex);
        const auto found = fPending.find(token);
        if (found == fPending.end())
            return nullptr;
        root = std::move(found->second);
        // Roots published before this one were never adopted and never will be.
        const auto end = std::next(found);
        superseded.insert(std::make_move_iterator(fPending.begin()), std::make_move_iterator(end));
        fPending.erase(fPending.begin(), end);
    }
    return root; // superseded roots die here, outside the lock
}

std::optional<uint64_t> cAudioRootHandOver::readPublishedToken() const
{
    std::string text;
    if (fStore->getType(fPtrId) != Model::kTypeString)
        return std::nullopt;
    fStore->getString(fPtrId, text);
    return parseToken(text);
}

size_t cAudioRootHandOver::getPendingCount() const
{
    OrboThreads::MutexLock lock(fMutex);
    return fPending.size();
}

std::string cAudioRootHandOver::formatToken(uint64_t token)
{
    return std::string(kTokenPrefix) + std::to_string(token);
}

std::optional<uint64_t> cAudioRootHandOver::parseToken(const std::string& text) noexcept
{
    if (text.size() <= kTokenPrefix.size() || text.compare(0, kTokenPrefix.size(), kTokenPrefix) != 0)
        return std::nullopt;
    const char* first = text.data() + kTokenPrefix.size();
    const char* last = text.data() + text.size();
    if (*first < '1' || *first > '9')
        return std::nullopt; // one spelling per token: no sign, no leading zero
    uint64_t token = 0;
    const auto [end, error] = std::from_chars(first, last, token);
    if (error != std::errc() || end != last || token == 0)
        return std::nullopt;
    return token;
}

} // namespace Block
