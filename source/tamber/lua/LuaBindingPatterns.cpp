// string.find, string.match, string.gmatch and string.gsub with Lua 5.1's
// pattern semantics, for states whose scripts run under limits.
//
// Lua's own matcher runs in C, where the count hook never fires, and
// backtracks: a short pattern such as ".-.-.-.-x" over a long subject takes
// time exponential in its number of items, and every item nests one more C
// call, so a long pattern can exhaust the C stack. This matcher counts every
// step it takes as an instruction of the current run (so the instruction
// limit ends a runaway match like any other runaway script) and refuses
// patterns that nest deeper than kMaxMatchDepth. Everything else, results
// and error messages included, is as Lua 5.1 gives it.

#include <cctype>
#include <cstddef>
#include <cstring>

#include "tamber/lua/LuaBindingGuards.h"

namespace LuaBind
{

// Everything here runs between Lua's C frames: no C++ object with a
// destructor lives across a Lua call that may raise (Lua 5.1 unwinds with
// longjmp), and errors are raised with luaL_error.

namespace
{

constexpr char kEscape = '%';
// string.find searches for a pattern as plain bytes when none of these characters occurs before
// its first zero byte.
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr int kMaxCaptures = LUA_MAXCAPTURES;
// Both marks are negative, so neither can be mistaken for the length of a closed capture, which is
// zero or more.
constexpr ptrdiff_t kCaptureUnfinished = -1;
constexpr ptrdiff_t kCapturePosition = -2;
/** Pattern items that may nest (quantifiers and captures) before a match gives up. */
constexpr int kMaxMatchDepth = 200;
/** Steps counted before they are charged to the run. */
constexpr long long kStepsPerCharge = 256;

// One of these serves a whole search over one subject. The capture entries are not initialised, so
// only those below level may be read. The subject is bounded by sourceEnd and may hold zero bytes,
// while the pattern travels separately as a pointer and ends at its first zero byte.
struct MatchState
{
    const char* sourceStart;
    const char* sourceEnd;
    lua_State* L;
    // Captures opened on the path being tried, closed ones included. Backtracking lowers it again,
    // which drops the newest entries.
    int level;
    // Calls of match that are active at this moment, not the number of items in the pattern.
    int depth;
    // Steps taken but not yet charged; step keeps this below kStepsPerCharge.
    long long steps;
    struct
    {
        const char* start;
        ptrdiff_t length;
    } capture[kMaxCaptures];
};

// The result lies between 0 and 255. A plain char can be negative, which the cctype functions do
// not accept and which would put bytes from 128 upwards on the wrong side of a range test.
unsigned char byteAt(const char* p) noexcept { return static_cast<unsigned char>(*p); }

// Hands over whatever is waiting, however little. A search that ends can still hold up to 255
// uncharged steps, so each of the string functions calls this once more before it pushes its
// results.
void chargeSteps(MatchState& ms)
{
    const long long steps = ms.steps;
    ms.steps = 0;
    spendInstructions(ms.L, steps);
}

// Batching keeps the cost per character low: with single steps, spendInstructions is called once
// in 256. A large count goes through at once, together with what was waiting.
void step(MatchState& ms, long long count = 1)
{
    ms.steps += count;
    if (ms.steps >= kStepsPerCharge)
        chargeSteps(ms);
}

// Here index is the digit character from the pattern, so '1' becomes 0 and '0' becomes -1, which
// is refused. A capture that is still open is refused too, because it has no length yet: "(a%1)"
// raises the error.
int checkCapture(MatchState& ms, int index)
{
    index -= '1';
    if (index < 0 || index >= ms.level || ms.capture[index].length == kCaptureUnfinished)
        return luaL_error(ms.L, "invalid capture index");
    return index;
}

int captureToClose(MatchState& ms)
{
    // The search runs from the newest capture down, so a ')' closes the innermost open one. In
    // "((a)b)" the first ')' finds level 1, and the second skips that closed entry and finds level
    // 0.
    for (int level = ms.level - 1; level >= 0; --level)
        if (ms.capture[level].length == kCaptureUnfinished)
            return level;
    return luaL_error(ms.L, "invalid pattern capture");
}

// The end of the single-character class that starts at p.
const char* classEnd(MatchState& ms, const char* p)
{
    switch (*p++)
    {
    case kEscape:
        // Without this test the returned pointer would lie beyond the pattern's terminating zero,
        // and the caller would read on from there.
        if (*p == '\0')
            luaL_error(ms.L, "malformed pattern (ends with '%%')");
        return p + 1;
    case '[':
        if (*p == '^')
            ++p;
        // The body runs before the first test for ']', so a bracket right after '[' or '[^'
        // belongs to the set. In "[]]" the first ']' is a member and the second closes the set.
        do
        {
            if (*p == '\0')
                luaL_error(ms.L, "malformed pattern (missing ']')");
            // An escape takes the next character with it, so the ']' in "[%]]" does not end the
            // set.
            if (*(p++) == kEscape && *p != '\0')
                ++p;
        } while (*p != ']');
        return p + 1;
    default:
        return p;
    }
}

// c must be a value from byteAt, since the cctype functions are undefined for other negative
// values than EOF.
bool matchClass(int c, int classLetter)
{
    bool result = false;
    switch (std::tolower(classLetter))
    {
    case 'a': result = std::isalpha(c) != 0; break;
    case 'c': result = std::iscntrl(c) != 0; break;
    case 'd': result = std::isdigit(c) != 0; break;
    case 'l': result = std::islower(c) != 0; break;
    case 'p': result = std::ispunct(c) != 0; break;
    case 's': result = std::isspace(c) != 0; break;
    case 'u': result = std::isupper(c) != 0; break;
    case 'w': result = std::isalnum(c) != 0; break;
    case 'x': result = std::isxdigit(c) != 0; break;
    case 'z': result = c == 0; break;
    // An escaped character that names no class stands for itself, so "%." matches only a dot. This
    // returns early so that the upper-case rule below applies to class letters alone.
    default: return classLetter == c;
    }
    // An upper-case letter is the complement of its class: for "%D" the digit test gives true on
    // '7', which turns into false.
    return std::isupper(classLetter) ? !result : result;
}

// Whether c is in the set [...] from p to its closing bracket at end.
bool matchBracketClass(int c, const char* p, const char* end)
{
    // Holds the answer for a member of the set, so a hit returns it and a miss returns its
    // opposite. With "[^a]" it is false: 'a' gives false and 'b' gives true.
    bool inSet = true;
    if (*(p + 1) == '^')
    {
        inSet = false;
        ++p;
    }
    // The increment comes first, which steps over the '[' or the '^' on the first round.
    while (++p < end)
    {
        if (*p == kEscape)
        {
            ++p;
            if (matchClass(c, byteAt(p)))
                return inSet;
        }
        else if (*(p + 1) == '-' && p + 2 < end)
        {
            // A '-' makes a range only with a character on both sides inside the set. In "[a-c]" p
            // moves from 'a' to 'c' and both ends count. In "[a-]" the position after the '-' is
            // end, so 'a' and '-' are taken as single members.
            p += 2;
            if (byteAt(p - 2) <= c && c <= byteAt(p))
                return inSet;
        }
        else if (byteAt(p) == c)
            return inSet;
    }
    return !inSet;
}

// Tests one subject byte against the item at p. classEnd must be what the function of that name
// returned for p, one past the item, which is why the set's closing bracket is found at classEnd -
// 1.
bool singleMatch(int c, const char* p, const char* classEnd)
{
    switch (*p)
    {
    case '.': return true;
    case kEscape: return matchClass(c, byteAt(p + 1));
    case '[': return matchBracketClass(c, p, classEnd - 1);
    default: return byteAt(p) == c;
    }
}

const char* match(MatchState& ms, const char* s, const char* p);

// p points at the two delimiters after "%b". On "(a(b)c)d" with "()" the count goes 1, 2, 1, 0 and
// the result points at 'd'. Null means that s is not at the opening delimiter or that the subject
// ends before the count is back at zero.
const char* matchBalance(MatchState& ms, const char* s, const char* p)
{
    if (*p == '\0' || *(p + 1) == '\0')
        luaL_error(ms.L, "unbalanced pattern");
    if (s >= ms.sourceEnd || *s != *p)
        return nullptr;
    const char open = *p;
    const char close = *(p + 1);
    int depth = 1;
    while (++s < ms.sourceEnd)
    {
        step(ms);
        // The closing delimiter is tested first, which matters when both are the same: "%b||" then
        // ends at the second bar instead of nesting deeper.
        if (*s == close)
        {
            if (--depth == 0)
                return s + 1;
        }
        else if (*s == open)
            ++depth;
    }
    return nullptr;
}

// For "a*ab" on "aaab" the first loop counts 3. The rest, "ab", fails after three and matches
// after two, so the repetition gives one 'a' back. A count of zero is tried as well, which is what
// lets '*' match nothing.
const char* maxExpand(MatchState& ms, const char* s, const char* p, const char* end)
{
    ptrdiff_t count = 0;
    while (s + count < ms.sourceEnd && singleMatch(byteAt(s + count), p, end))
    {
        step(ms);
        ++count;
    }
    // Tries the longest repetition first, then one less each time.
    while (count >= 0)
    {
        step(ms);
        if (const char* result = match(ms, s + count, end + 1))
            return result;
        --count;
    }
    return nullptr;
}

// Tries the rest of the pattern before taking another character, so ".-b" on "abab" stops at the
// first 'b'. It fails once the next character does not fit the item or the subject is used up.
const char* minExpand(MatchState& ms, const char* s, const char* p, const char* end)
{
    for (;;)
    {
        step(ms);
        if (const char* result = match(ms, s, end + 1))
            return result;
        if (s < ms.sourceEnd && singleMatch(byteAt(s), p, end))
            ++s;
        else
            return nullptr;
    }
}

// The entry is written before the rest of the pattern is matched, because a later ')' or "%1"
// looks it up. what is kCaptureUnfinished for an ordinary capture and kCapturePosition for "()",
// which needs no closing.
const char* startCapture(MatchState& ms, const char* s, const char* p, ptrdiff_t what)
{
    const int level = ms.level;
    if (level >= kMaxCaptures)
        luaL_error(ms.L, "too many captures");
    ms.capture[level].start = s;
    ms.capture[level].length = what;
    ms.level = level + 1;
    const char* result = match(ms, s, p);
    // A failed path must leave level as it found it, or the caller's next alternative would see a
    // capture that it never opened.
    if (result == nullptr)
        --ms.level;
    return result;
}

const char* endCapture(MatchState& ms, const char* s, const char* p)
{
    const int level = captureToClose(ms);
    ms.capture[level].length = s - ms.capture[level].start;
    const char* result = match(ms, s, p);
    // Opens the capture again, so that another repetition tried further up can close it at a
    // different place.
    if (result == nullptr)
        ms.capture[level].length = kCaptureUnfinished;
    return result;
}

// Matches the text that an earlier capture holds: in "(.)%1" on "aa" the capture is 'a' and the
// second byte has to equal it. The length is compared with what remains of the subject before any
// byte is read.
const char* matchCapture(MatchState& ms, const char* s, int index)
{
    index = checkCapture(ms, index);
    const size_t length = static_cast<size_t>(ms.capture[index].length);
    step(ms, static_cast<long long>(length / 64));
    if (static_cast<size_t>(ms.sourceEnd - s) >= length && std::memcmp(ms.capture[index].start, s, length) == 0)
        return s + length;
    return nullptr;
}

// Plain items, sets, "%b", "%f" and back references go round this loop without nesting, so a long
// literal pattern uses no extra depth. Captures and the quantifiers '*', '+' and '-' hand the rest
// of the pattern to another call of match and return its result.
const char* matchItems(MatchState& ms, const char* s, const char* p)
{
    for (;;)
    {
        step(ms);
        switch (*p)
        {
        case '(':
            if (*(p + 1) == ')')
                return startCapture(ms, s, p + 2, kCapturePosition);
            return startCapture(ms, s, p + 1, kCaptureUnfinished);
        case ')':
            return endCapture(ms, s, p + 1);
        case '\0':
            return s;
        case '$':
            // A '$' is an anchor only as the last character of the pattern; elsewhere it falls
            // through to the single-character case and matches itself.
            if (*(p + 1) == '\0')
                return s == ms.sourceEnd ? s : nullptr;
            break;
        case kEscape:
            if (*(p + 1) == 'b')
            {
                s = matchBalance(ms, s, p + 2);
                if (s == nullptr)
                    return nullptr;
                // Skips "%b" and its two delimiters, whose presence matchBalance has checked.
                p += 4;
                continue;
            }
            if (*(p + 1) == 'f')
            {
                p += 2;
                if (*p != '[')
                    luaL_error(ms.L, "missing '[' after '%%f' in pattern");
                const char* end = classEnd(ms, p);
                // Both edges of the subject count as a zero byte, so a word can begin at the first
                // character or end at the last. For "%f[%a]" on "cat", previous is 0, which is no
                // letter, and current is 'c', so the frontier matches at the start without
                // consuming anything.
                const int previous = s == ms.sourceStart ? 0 : byteAt(s - 1);
                const int current = s < ms.sourceEnd ? byteAt(s) : 0;
                if (matchBracketClass(previous, p, end - 1) || !matchBracketClass(current, p, end - 1))
                    return nullptr;
                p = end;
                continue;
            }
            if (std::isdigit(byteAt(p + 1)))
            {
                s = matchCapture(ms, s, byteAt(p + 1));
                if (s == nullptr)
                    return nullptr;
                p += 2;
                continue;
            }
            break;
        default:
            break;
        }
        // A single-character class, maybe with a quantifier.
        const char* end = classEnd(ms, p);
        // Computed before the quantifier is known. The bounds test comes first because a match may
        // be tried at sourceEnd, where no character is left to test.
        const bool matched = s < ms.sourceEnd && singleMatch(byteAt(s), p, end);
        switch (*end)
        {
        case '?':
            // The item is taken first and the rest is tried after it. Only if that fails does the
            // loop go on as if the item were absent, which needs no further nesting.
            if (matched)
                if (const char* result = match(ms, s + 1, end + 1))
                    return result;
            p = end + 1;
            continue;
        case '*':
            return maxExpand(ms, s, p, end);
        case '+':
            // The first character is matched here, so maxExpand may count zero more and '+' still
            // has its one.
            return matched ? maxExpand(ms, s + 1, p, end) : nullptr;
        case '-':
            return minExpand(ms, s, p, end);
        default:
            if (!matched)
                return nullptr;
            ++s;
            p = end;
            continue;
        }
    }
}

// Matches pattern p at s: the end of the match, or null.
const char* match(MatchState& ms, const char* s, const char* p)
{
    // The first call is depth 1, so 199 items can be nested under it and the next one raises the
    // error. An error leaves depth raised, which does no harm, as the MatchState is given up with
    // the call.
    if (++ms.depth > kMaxMatchDepth)
        luaL_error(ms.L, "pattern too complex");
    const char* result = matchItems(ms, s, p);
    --ms.depth;
    return result;
}

void startMatching(MatchState& ms, lua_State* L, const char* source, size_t length)
{
    ms.L = L;
    ms.sourceStart = source;
    ms.sourceEnd = source + length;
    ms.level = 0;
    ms.depth = 0;
    ms.steps = 0;
}

// With no captures at all, index 0 stands for the whole match, so "%1" in a gsub replacement works
// for a pattern without parentheses. The value is left on top of the Lua stack.
void pushOneCapture(MatchState& ms, int index, const char* s, const char* e)
{
    if (index >= ms.level)
    {
        if (index != 0)
            luaL_error(ms.L, "invalid capture index");
        lua_pushlstring(ms.L, s, static_cast<size_t>(e - s)); // the whole match
        return;
    }
    const ptrdiff_t length = ms.capture[index].length;
    if (length == kCaptureUnfinished)
        luaL_error(ms.L, "unfinished capture");
    // Lua positions count from 1: a "()" at the very start of the subject gives 1.
    if (length == kCapturePosition)
        lua_pushinteger(ms.L, ms.capture[index].start - ms.sourceStart + 1);
    else
        lua_pushlstring(ms.L, ms.capture[index].start, static_cast<size_t>(length));
}

int pushCaptures(MatchState& ms, const char* s, const char* e)
{
    // A null s is how find asks for explicit captures only, since it has already pushed the two
    // positions. Otherwise a pattern without captures yields the whole match as one value.
    const int count = (ms.level == 0 && s != nullptr) ? 1 : ms.level;
    luaL_checkstack(ms.L, count, "too many captures");
    for (int i = 0; i < count; ++i)
        pushOneCapture(ms, i, s, e);
    return count;
}

// Counts a negative position from the end: for length 5, -2 becomes 4, and -9 becomes -3 and then
// 0. Position 0 stays 0, so callers that subtract 1 have to deal with -1.
ptrdiff_t relativePosition(lua_Integer position, size_t length)
{
    if (position < 0)
        position += static_cast<lua_Integer>(length) + 1;
    return position >= 0 ? static_cast<ptrdiff_t>(position) : 0;
}

// A plain search for needle in haystack, charging the bytes it compares.
const char* findPlain(MatchState& ms, const char* haystack, size_t haystackLength, const char* needle,
                      size_t needleLength)
{
    if (needleLength == 0)
        return haystack;
    if (needleLength > haystackLength)
        return nullptr;
    // The charge per candidate grows with the needle: 130 bytes give 130 / 64 + 1 = 3 steps, and
    // the added 1 keeps a short needle from costing nothing.
    const long long perCandidate = static_cast<long long>(needleLength / 64) + 1;
    // The last place where the needle still fits. Looking for the first byte only up to here keeps
    // the memcmp below inside the haystack.
    const char* last = haystack + (haystackLength - needleLength);
    const char* from = haystack;
    while (from <= last)
    {
        const void* found = std::memchr(from, *needle, static_cast<size_t>(last - from) + 1);
        if (found == nullptr)
        {
            step(ms, (last - from) / 64 + 1);
            return nullptr;
        }
        const char* candidate = static_cast<const char*>(found);
        step(ms, (candidate - from) / 64 + perCandidate);
        if (std::memcmp(candidate + 1, needle + 1, needleLength - 1) == 0)
            return candidate;
        from = candidate + 1;
    }
    return nullptr;
}

int findOrMatch(lua_State* L, bool find)
{
    size_t sourceLength = 0;
    size_t patternLength = 0;
    const char* source = luaL_checklstring(L, 1, &sourceLength);
    const char* pattern = luaL_checklstring(L, 2, &patternLength);
    // Turns the position into an offset from 0 and clamps it to the subject. For length 5,
    // position 3 gives offset 2, while position 9 gives 5, where an empty match is still possible.
    ptrdiff_t start = relativePosition(luaL_optinteger(L, 3, 1), sourceLength) - 1;
    if (start < 0)
        start = 0;
    else if (static_cast<size_t>(start) > sourceLength)
        start = static_cast<ptrdiff_t>(sourceLength);
    MatchState ms;
    startMatching(ms, L, source, sourceLength);
    if (find && (lua_toboolean(L, 4) || std::strpbrk(pattern, kSpecials) == nullptr))
    {
        const char* found = findPlain(ms, source + start, sourceLength - static_cast<size_t>(start), pattern,
                                      patternLength);
        chargeSteps(ms);
        if (found != nullptr)
        {
            lua_pushinteger(L, found - source + 1);
            // The end position is inclusive, so the offset needs no added 1: "lo" in "hello" is
            // found at offset 3 and gives 4 and 5.
            lua_pushinteger(L, static_cast<lua_Integer>(found - source + static_cast<ptrdiff_t>(patternLength)));
            return 2;
        }
    }
    else
    {
        const bool anchor = *pattern == '^';
        if (anchor)
            ++pattern;
        const char* s = source + start;
        do
        {
            ms.level = 0;
            ms.depth = 0;
            if (const char* end = match(ms, s, pattern))
            {
                chargeSteps(ms);
                if (find)
                {
                    lua_pushinteger(L, s - source + 1);
                    lua_pushinteger(L, end - source);
                    return pushCaptures(ms, nullptr, nullptr) + 2;
                }
                return pushCaptures(ms, s, end);
            }
        } while (s++ < ms.sourceEnd && !anchor);
        chargeSteps(ms);
    }
    lua_pushnil(L);
    return 1;
}

int guardedFind(lua_State* L) { return findOrMatch(L, true); }

int guardedMatch(lua_State* L) { return findOrMatch(L, false); }

// The iterator of gmatch; upvalues: the subject, the pattern, the position to go on from.
int gmatchStep(lua_State* L)
{
    size_t sourceLength = 0;
    const char* source = lua_tolstring(L, lua_upvalueindex(1), &sourceLength);
    const char* pattern = lua_tostring(L, lua_upvalueindex(2));
    MatchState ms;
    startMatching(ms, L, source, sourceLength);
    // The saved position can be one past the end after an empty match there, and then the loop
    // does not start and the iteration ends. A '^' is not stripped from the pattern here, so it
    // matches as an ordinary character.
    for (const char* s = source + static_cast<size_t>(lua_tointeger(L, lua_upvalueindex(3))); s <= ms.sourceEnd;
         ++s)
    {
        ms.level = 0;
        ms.depth = 0;
        if (const char* end = match(ms, s, pattern))
        {
            chargeSteps(ms);
            lua_Integer next = end - source;
            if (end == s)
                ++next; // an empty match: go on one position further
            lua_pushinteger(L, next);
            lua_replace(L, lua_upvalueindex(3));
            return pushCaptures(ms, s, end);
        }
    }
    chargeSteps(ms);
    return 0;
}

int guardedGmatch(lua_State* L)
{
    // These checks also turn a number argument into a string in place, so both upvalues of the
    // iterator are strings.
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, gmatchStep, 3);
    return 1;
}

// Adds the replacement string (argument 3) for the match from s to e, with its "%0" to "%9".
void addReplacementString(MatchState& ms, luaL_Buffer* buffer, const char* s, const char* e)
{
    size_t length = 0;
    const char* replacement = lua_tolstring(ms.L, 3, &length);
    for (size_t i = 0; i < length; ++i)
    {
        if (replacement[i] != kEscape)
        {
            luaL_addchar(buffer, replacement[i]);
            continue;
        }
        ++i; // the escape; a trailing one takes the string's terminating zero
        if (!std::isdigit(byteAt(replacement + i)))
            luaL_addchar(buffer, replacement[i]);
        else if (replacement[i] == '0')
            luaL_addlstring(buffer, s, static_cast<size_t>(e - s));
        else
        {
            // '1' becomes index 0. The capture is pushed and then moved into the buffer, which
            // keeps the stack level as the buffer requires.
            pushOneCapture(ms, replacement[i] - '1', s, e);
            luaL_addvalue(buffer);
        }
    }
}

void addReplacement(MatchState& ms, luaL_Buffer* buffer, const char* s, const char* e)
{
    lua_State* L = ms.L;
    switch (lua_type(L, 3))
    {
    case LUA_TNUMBER:
    case LUA_TSTRING:
        addReplacementString(ms, buffer, s, e);
        return;
    case LUA_TFUNCTION:
    {
        // The function is copied because the call consumes it, while argument 3 is needed again
        // for the next match.
        lua_pushvalue(L, 3);
        const int count = pushCaptures(ms, s, e);
        lua_call(L, count, 1);
        break;
    }
    case LUA_TTABLE:
        // A table is looked up with the first capture, or with the whole match if the pattern has
        // none.
        pushOneCapture(ms, 0, s, e);
        lua_gettable(L, 3);
        break;
    default:
        break;
    }
    if (!lua_toboolean(L, -1))
    {
        // nil or false: the match stays as it was
        lua_pop(L, 1);
        lua_pushlstring(L, s, static_cast<size_t>(e - s));
    }
    else if (!lua_isstring(L, -1))
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    luaL_addvalue(buffer);
}

int guardedGsub(lua_State* L)
{
    size_t sourceLength = 0;
    const char* source = luaL_checklstring(L, 1, &sourceLength);
    const char* pattern = luaL_checkstring(L, 2);
    const int replacementType = lua_type(L, 3);
    // The default is enough for an empty match at each position and at the end: "abc" has four
    // such places.
    const int maxReplacements = luaL_optint(L, 4, static_cast<int>(sourceLength + 1));
    const bool anchor = *pattern == '^';
    if (anchor)
        ++pattern;
    luaL_argcheck(L,
                  replacementType == LUA_TNUMBER || replacementType == LUA_TSTRING ||
                      replacementType == LUA_TFUNCTION || replacementType == LUA_TTABLE,
                  3, "string/function/table expected");
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    MatchState ms;
    startMatching(ms, L, source, sourceLength);
    const char* s = source;
    int replaced = 0;
    while (replaced < maxReplacements)
    {
        // A successful match leaves its captures in place for the replacement, so they have to be
        // cleared before the next attempt.
        ms.level = 0;
        ms.depth = 0;
        const char* end = match(ms, s, pattern);
        if (end != nullptr)
        {
            ++replaced;
            addReplacement(ms, &buffer, s, end);
        }
        if (end != nullptr && end > s)
            s = end;
        else if (s < ms.sourceEnd)
            luaL_addchar(&buffer, *s++);
        else
            break;
        if (anchor)
            break;
    }
    // Copying the result is work too; a result the state holds already allocates nothing.
    step(ms, static_cast<long long>(sourceLength / 64));
    chargeSteps(ms);
    luaL_addlstring(&buffer, s, static_cast<size_t>(ms.sourceEnd - s));
    luaL_pushresult(&buffer);
    lua_pushinteger(L, replaced);
    return 2;
}

// table has to be an absolute index, because pushing the function shifts what a negative one
// refers to.
void setFunction(lua_State* L, int table, const char* name, lua_CFunction function)
{
    lua_pushcfunction(L, function);
    lua_setfield(L, table, name);
}

} // namespace

// The fields of the existing table are replaced, not the table, so method calls such as s:find()
// reach these functions too. Without a string table nothing changes, and the stack ends as it
// began.
void installPatternGuards(lua_State* L)
{
    lua_getglobal(L, "string");
    if (lua_istable(L, -1))
    {
        const int table = lua_gettop(L);
        setFunction(L, table, "find", guardedFind);
        setFunction(L, table, "match", guardedMatch);
        setFunction(L, table, "gmatch", guardedGmatch);
        setFunction(L, table, "gsub", guardedGsub);
        // Lua 5.1 still has gfind as another name of gmatch.
        lua_getfield(L, table, "gfind");
        // Replaced only where it exists, so that the state does not gain a function it did not
        // have.
        const bool hasGfind = lua_isfunction(L, -1);
        lua_pop(L, 1);
        if (hasGfind)
            setFunction(L, table, "gfind", guardedGmatch);
    }
    lua_pop(L, 1);
}

} // namespace LuaBind
