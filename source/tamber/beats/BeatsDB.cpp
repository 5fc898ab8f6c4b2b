/*
 * Keeps the beat records together with three structures that refer to them by position: the ranked
 * hits, the per-record hit flags and the group index. A query rewrites hits and flags, adding a
 * record touches the group index alone, and erasing must renumber all three. Variant lookups go
 * through the group index, so they find nothing unless indexing is on and the index was built.
 * Choosing a main variant also reads the hit flags, so its answer depends on the last query.
 */
#include "tamber/beats/BeatsDB.h"

#include <algorithm>

int32_t cBeatsDB::addEntry(const cBeatsDBEntry& entry)
{
    entries.push_back(entry);
    const auto index = static_cast<int32_t>(entries.size() - 1);
    // The new index is the highest so far, so the group's list stays ascending. Records added
    // before indexing was switched on need rebuildGroupIndex.
    if (indexGroups)
        groupIndex[entry.Group].push_back(index);
    return index;
}

void cBeatsDB::rebuildGroupIndex()
{
    if (!indexGroups)
        return;
    groupIndex.clear();
    for (size_t i = 0; i < entries.size(); ++i)
        groupIndex[entries[i].Group].push_back(static_cast<int32_t>(i));
}

void cBeatsDB::eraseEntries(const std::function<bool(int32_t index)>& drop)
{
    // Each record's index after the erase, -1 for an erased one.
    std::vector<int32_t> renumbered(entries.size(), -1);
    // Dropping records 1 and 3 of five gives the map 0, -1, 1, -1, 2 and kept = 3.
    int32_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!drop(static_cast<int32_t>(i)))
            renumbered[i] = kept++;
    // Targets never lie above their source, so a forward pass overwrites no record still to be
    // moved. Records already in place are skipped to avoid moving one onto itself.
    for (size_t i = 0; i < entries.size(); ++i)
        if (renumbered[i] >= 0 && static_cast<size_t>(renumbered[i]) != i)
            entries[static_cast<size_t>(renumbered[i])] = std::move(entries[i]);
    entries.erase(entries.begin() + kept, entries.end());

    // The hit flags and hits are positional: they move with their records, or go with them. A record added after
    // the query has no byte and still has none.
    size_t flags = 0;
    for (size_t i = 0; i < inResult.size() && i < renumbered.size(); ++i)
        if (renumbered[i] >= 0)
            inResult[flags++] = inResult[i];
    inResult.resize(flags);
    size_t hits = 0;
    // Compacts in place, as the write position never passes the read position, and keeps the
    // ranking: with the map above, hits 4, 1, 0 become 2, 0.
    for (const int32_t r : results)
        if (r >= 0 && static_cast<size_t>(r) < renumbered.size() && renumbered[static_cast<size_t>(r)] >= 0)
            results[hits++] = renumbered[static_cast<size_t>(r)];
    results.resize(hits);
    rebuildGroupIndex();
}

void cBeatsDB::getGroupMembers(int32_t index, std::vector<int32_t>& members) const
{
    if (index < 0 || static_cast<size_t>(index) >= entries.size())
        return;
    const cBeatsDBEntry& entry = entries[static_cast<size_t>(index)];
    const auto group = groupIndex.find(entry.Group);
    if (group == groupIndex.end())
        return;
    // The index is keyed by name alone, so records of other products sharing the name are filtered
    // out here.
    for (const int32_t m : group->second)
        // A list may be stale after an erase without a rebuild: never read past the records.
        if (m >= 0 && static_cast<size_t>(m) < entries.size() &&
            entries[static_cast<size_t>(m)].ProductId == entry.ProductId)
            members.push_back(m);
}

void cBeatsDB::getVariants(int32_t index, std::vector<std::pair<int32_t, bool>>& variants) const
{
    std::vector<int32_t> members;
    getGroupMembers(index, members);
    for (const int32_t m : members)
        variants.emplace_back(m, isInResult(m));
}

bool cBeatsDB::isInResult(int32_t index) const noexcept
{
    return index >= 0 && static_cast<size_t>(index) < inResult.size() && inResult[static_cast<size_t>(index)] == 1;
}

int32_t cBeatsDB::getMainVariant(int32_t index) const
{
    // Candidates are tried in order: the first flagged member if it is a hit, then the first hit
    // by Variant name, then the first member by Variant name even if it is no hit.
    std::vector<int32_t> members;
    getGroupMembers(index, members);
    if (members.empty())
        return -1;
    // Only the first flagged member may stand for the group on its flag, and only when it is a hit.
    const auto flagged = std::find_if(members.begin(), members.end(), [this](int32_t m)
                                      { return entries[static_cast<size_t>(m)].IsMainVariant; });
    if (flagged != members.end() && isInResult(*flagged))
        return *flagged;
    std::stable_sort(members.begin(), members.end(), [this](int32_t a, int32_t b)
                     { return entries[static_cast<size_t>(a)].Variant < entries[static_cast<size_t>(b)].Variant; });
    const auto hit = std::find_if(members.begin(), members.end(), [this](int32_t m) { return isInResult(m); });
    return hit != members.end() ? *hit : members.front();
}

void cBeatsDB::runQuery(iDBQuery& query)
{
    results.clear();
    inResult.assign(entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i)
        if (query.matches(entries[i]))
            results.push_back(static_cast<int32_t>(i));
    // The comparator must be a strict weak ordering, or the sort is undefined. Hits it ranks equal
    // stay in storage order.
    std::stable_sort(results.begin(), results.end(), [this, &query](int32_t a, int32_t b)
                     { return query.isBetter(entries[static_cast<size_t>(a)], entries[static_cast<size_t>(b)]); });
    for (const int32_t r : results)
        inResult[static_cast<size_t>(r)] = 1;
}
