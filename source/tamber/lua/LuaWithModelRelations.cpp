#include "tamber/lua/LuaWithModelRelations.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>

#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/LuaWithModelRelationOps.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace
{

// Where an operand's value goes in the record.
enum eSlot : uint8_t
{
    kIn0,
    kIn1,
    kDst,
    kArg0,
    kArg1,
    kArg2,
    kArg3,
    kArg4
};

enum class eKind : uint8_t
{
    id,          // a store object id
    constant,    // 16.16 fixed point, stored as float
    intConstant, // 16.16 fixed point truncated toward zero, stored as integer
    resetId      // an id, or a negative value for none
};

struct cOperand
{
    eSlot slot;
    eKind kind;
};

// One code letter: its operands in text order and its watched operands in the
// order their listeners are registered.
struct cCodeInfo
{
    char letter;
    uint8_t operandCount;
    cOperand operands[7];
    uint8_t hookCount;
    eSlot hooks[5];
};

constexpr cOperand kSrc{kIn0, eKind::id};
constexpr cOperand kB{kIn1, eKind::id};
constexpr cOperand kTo{kDst, eKind::id};

constexpr cCodeInfo kCodes[] = {
    {'y', 0, {}, 0, {}},
    {'c', 2, {kSrc, kTo}, 1, {kIn0}},
    {'k', 2, {kSrc, kTo}, 1, {kIn0}},
    {'l', 2, {kSrc, kTo}, 1, {kIn0}},
    {'s', 2, {kSrc, kTo}, 1, {kIn0}},
    {'t', 2, {kSrc, kTo}, 1, {kIn0}},
    {'q', 3, {kSrc, kTo, {kArg0, eKind::constant}}, 1, {kIn0}},
    {'C', 4, {kSrc, kTo, {kArg0, eKind::id}, {kArg1, eKind::intConstant}}, 1, {kIn0}},
    {'K',
     6,
     {kSrc, kTo, {kArg1, eKind::constant}, {kArg0, eKind::constant}, {kArg3, eKind::constant},
      {kArg2, eKind::constant}},
     1,
     {kIn0}},
    {'S', 2, {kSrc, kTo}, 1, {kIn0}},
    {'U', 2, {kSrc, kTo}, 1, {kIn0}},
    {'a', 3, {kSrc, kB, kTo}, 2, {kIn0, kIn1}},
    {'A', 3, {kSrc, kB, kTo}, 1, {kIn0}},
    {'m', 3, {kSrc, kB, kTo}, 2, {kIn0, kIn1}},
    {'n', 3, {kSrc, kB, kTo}, 2, {kIn0, kIn1}},
    {'o', 3, {kSrc, kB, kTo}, 2, {kIn0, kIn1}},
    {'p', 3, {kSrc, kB, kTo}, 2, {kIn0, kIn1}},
    {'M',
     7,
     {kSrc, kB, {kArg0, eKind::id}, kTo, {kArg1, eKind::constant}, {kArg2, eKind::constant},
      {kArg3, eKind::constant}},
     3,
     {kIn0, kIn1, kArg0}},
    {'X', 3, {kSrc, {kArg0, eKind::id}, {kArg1, eKind::id}}, 1, {kIn0}},
    // Noise: dst, gain, chaos, smooth, decay, fxreset; fxreset (when present) is hooked first.
    {'N',
     6,
     {kTo, kSrc, kB, {kArg1, eKind::id}, {kArg0, eKind::id}, {kArg2, eKind::resetId}},
     5,
     {kArg2, kIn0, kIn1, kArg0, kArg1}},
    {'O',
     6,
     {kTo, kSrc, kB, {kArg1, eKind::id}, {kArg0, eKind::id}, {kArg2, eKind::resetId}},
     5,
     {kArg2, kIn0, kIn1, kArg0, kArg1}},
    {'b', 4, {kSrc, kB, kTo, {kArg0, eKind::id}}, 3, {kIn0, kIn1, kArg0}},
    {'f',
     7,
     {kSrc, {kArg0, eKind::constant}, {kArg1, eKind::constant}, kTo, {kArg2, eKind::constant},
      {kArg3, eKind::constant}, {kArg4, eKind::constant}},
     1,
     {kIn0}},
    {'F',
     7,
     {kSrc, kTo, {kArg0, eKind::constant}, {kArg2, eKind::constant}, {kArg1, eKind::constant},
      {kArg3, eKind::constant}, {kArg4, eKind::constant}},
     1,
     {kIn0}},
};

const cCodeInfo* findCode(char letter) noexcept
{
    for (const cCodeInfo& code : kCodes)
        if (code.letter == letter)
            return &code;
    return nullptr;
}

bool isNoise(int32_t code) noexcept
{
    return code == 'N' || code == 'O';
}

int32_t& slotOf(cRelation& r, eSlot slot) noexcept
{
    switch (slot)
    {
    case kIn0:
        return r.fIn0;
    case kIn1:
        return r.fIn1;
    case kDst:
        return r.fDst;
    default:
        return r.fArg[slot - kArg0].i;
    }
}

// The ids r watches, in registration order; returns their number.
int watchedIds(const cRelation& r, int32_t (&ids)[5]) noexcept
{
    const cCodeInfo* code = findCode(static_cast<char>(r.fCode));
    if (code == nullptr)
        return 0;
    int count = 0;
    for (int k = 0; k < code->hookCount; ++k)
    {
        const int32_t id = slotOf(const_cast<cRelation&>(r), code->hooks[k]);
        if (code->hooks[k] == kArg2 && isNoise(r.fCode) && id < 0)
            continue; // no fxreset object
        ids[count++] = id;
    }
    return count;
}

float fixedToFloat(uint32_t value) noexcept
{
    return static_cast<float>(static_cast<int32_t>(value)) * (1.0f / 65536.0f);
}

// The source path from "source/" on, as error texts name it.
const char* sourcePath(const char* file) noexcept
{
    const char* found = std::strstr(file, "source/");
    return found != nullptr ? found : file;
}

[[noreturn]] void throwExpectedSpace(int line, const char* spec)
{
    TRACED_THROW(LuaBind::LuaError("Expected space at " + std::string(sourcePath(__FILE__)) + ":" +
                                   std::to_string(line) + ", spec=" + spec));
}

// Direct relations are evaluated inside the store write that changes their
// operand, so a cycle of them recurses inside the first write; one whose
// writes fan out to several relations grows exponentially. Both are cut per
// outermost evaluation on this thread: by depth and by total work.
struct cNesting
{
    int depth = 0;
    int evaluations = 0; // since the outermost evaluation began
    bool reported = false;
};
thread_local cNesting tNesting;

struct cNestingScope
{
    cNestingScope() noexcept { ++tNesting.depth; }
    ~cNestingScope() { --tNesting.depth; }
    cNestingScope(const cNestingScope&) = delete;
    cNestingScope& operator=(const cNestingScope&) = delete;
};

std::shared_ptr<Model::cMetaData> metaOf(const Model::pStore& store, int id)
{
    auto meta = std::make_shared<Model::cMetaData>();
    if (!Model::loadMeta(store, id, *meta))
    {
        // Without a ".meta" object the operand is taken as a plain 0 … 1 value.
        meta->scale.type = 0;
        meta->scale.min = 0.0f;
        meta->scale.max = 1.0f;
        Model::cMetaData::selectScale(meta->scale);
    }
    return meta;
}

} // namespace

uint32_t readRelationOperand(const char*& text) noexcept
{
    uint32_t value = 0;
    for (; *text != '\0' && *text != ' '; ++text)
    {
        const auto c = static_cast<unsigned char>(*text);
        const uint32_t digit = (c >= '0' && c <= '9') ? c - '0' : (c + 9u) % 16u;
        value = (value << 4) | digit;
    }
    return value;
}

cRelationSpecHandler::cRelationSpecHandler() : fRelations(new cRelation[kMaxRelationsPerSpec]) {}

cRelationSpecHandler::~cRelationSpecHandler()
{
    // Metadata goes from the last record to the first, then the store.
    for (int i = kMaxRelationsPerSpec - 1; i >= 0; --i)
        fRelations[i].fMeta.reset();
    fStore.reset();
}

void cRelationSpecHandler::unhookAll(const Model::ObserverHandle& handle)
{
    fNoiseList = nullptr;
    // Every handler of the sync and the sync itself listen on the same handle
    // with the same small userIds, so only listeners observed by this handler
    // are its own.
    for (int i = 0; i < fCount; ++i)
    {
        int32_t ids[5];
        const int count = watchedIds(fRelations[i], ids);
        for (int k = 0; k < count; ++k)
            fStore->removeListener(handle, ids[k], i, this);
    }
    fCount = 0;
}

void cRelationSpecHandler::hook(int index, const Model::ObserverHandle& handle, bool direct)
{
    int32_t ids[5];
    const int count = watchedIds(fRelations[index], ids);
    int added = 0;
    try
    {
        for (; added < count; ++added)
            fStore->addListener(handle, ids[added], index, this, direct);
    }
    catch (...)
    {
        // The relation is not counted, so nothing would ever remove these.
        for (int k = 0; k < added; ++k)
            fStore->removeListener(handle, ids[k], index, this);
        throw;
    }
}

void cRelationSpecHandler::relationSpecUpdated(const char* spec, const Model::ObserverHandle& handle)
{
    unhookAll(handle);

    const char* p = spec;
    bool init = false;
    if (p[0] == 'I')
    {
        if (p[1] != ' ')
            throwExpectedSpace(__LINE__, spec);
        init = true;
        p += 2;
    }

    cRelation** noiseTail = &fNoiseList;
    while (*p != '\0')
    {
        if (fCount >= kMaxRelationsPerSpec)
            TRACED_THROW(LuaBind::LuaError("relationSpecUpdated()  fCount >= kMaxRelationsPerSpec"));

        bool direct = false;
        if (*p == 'D')
        {
            direct = true;
            ++p;
        }
        const int index = fCount;
        cRelation& r = fRelations[index];
        r.fCode = *p;
        const cCodeInfo* code = findCode(*p);
        if (code == nullptr)
            TRACED_THROW(LuaBind::LuaError(std::string("No such operand relationSpecUpdated, spec=") +
                                           (*p != '\0' ? p + 1 : p)));
        ++p;
        if (*p != ' ')
            throwExpectedSpace(__LINE__, spec);
        ++p;

        r.fIn0 = -1;
        r.fIn1 = -1;
        r.fDst = -1;
        const int objectCount = fStore->getObjectCount();
        for (int k = 0; k < code->operandCount; ++k)
        {
            const uint32_t value = readRelationOperand(p);
            if (*p != ' ')
                throwExpectedSpace(__LINE__, spec);
            ++p;
            const cOperand& operand = code->operands[k];
            switch (operand.kind)
            {
            case eKind::constant:
                r.fArg[operand.slot - kArg0].f = fixedToFloat(value);
                break;
            case eKind::intConstant:
                r.fArg[operand.slot - kArg0].i = truncatedInt32(static_cast<double>(fixedToFloat(value)));
                break;
            case eKind::resetId:
            case eKind::id:
            {
                int32_t id = static_cast<int32_t>(value);
                if (operand.kind == eKind::resetId && id < 0)
                    id = -1;
                else if (id < 0 || id >= objectCount)
                    TRACED_THROW(LuaBind::LuaError("relationSpecUpdated() no such object id " + std::to_string(id) +
                                                   ", spec=" + spec));
                slotOf(r, operand.slot) = id;
                break;
            }
            }
        }

        if (r.fCode == 'S')
            r.fMeta = metaOf(fStore, r.fIn0);
        else if (r.fCode == 'U')
            r.fMeta = metaOf(fStore, r.fDst);
        else if (isNoise(r.fCode))
        {
            r.fArg[3].f = 0.0f;
            r.fArg[4].i = 0;
            r.fNoiseSeed = index;
            r.fNoiseLast = -1.0f;
            r.fNextNoise = nullptr;
            noiseSeed(r.fNoise, static_cast<uint32_t>(index));
        }

        hook(index, handle, direct);
        // Only a hooked relation joins the noise list, so a relation that
        // failed to hook never ticks.
        if (isNoise(r.fCode))
        {
            *noiseTail = &r;
            noiseTail = &r.fNextNoise;
        }
        ++fCount;
        if (init)
            objectChanged(r.fIn0, index);
    }
}

void cRelationSpecHandler::objectChanged(int, int userId)
{
    if (userId < 0 || userId >= fCount)
        return;
    if (tNesting.depth == 0)
    {
        tNesting.evaluations = 0;
        tNesting.reported = false;
    }
    if (tNesting.depth >= kMaxRelationNesting || tNesting.evaluations >= kMaxNestedEvaluations)
    {
        if (!tNesting.reported)
        {
            tNesting.reported = true;
            trace("cRelationSpecHandler: relations nested %d deep after %d evaluations (a cycle of direct "
                  "relations?), relation %d of spec %d and further ones not evaluated",
                  tNesting.depth, tNesting.evaluations, userId, fSpecId);
        }
        return;
    }
    ++tNesting.evaluations;
    const cNestingScope nesting;
    cRelation& r = fRelations[userId];
    evaluate(r);
    if (r.fDst != -1 && gTraceFlag)
        trace("=> %s set to %f", fStore->getName(r.fDst), static_cast<double>(fStore->getFloat(r.fDst)));
}

void cRelationSpecHandler::evaluate(cRelation& r)
{
    Model::iStore& store = *fStore;
    auto in = [&store](int32_t id) { return store.getFloat(id); };
    auto write = [&store, &r](float value) { store.setFloat(r.fDst, value); };

    switch (r.fCode)
    {
    case 'c':
        write(in(r.fIn0));
        break;
    case 'C':
        if (truncatedInt32(static_cast<double>(in(r.fArg[0].i))) == r.fArg[1].i)
            write(in(r.fIn0));
        break;
    case 'a':
    case 'A':
        write(in(r.fIn0) + in(r.fIn1));
        break;
    case 'm':
        write(in(r.fIn0) * in(r.fIn1));
        break;
    case 'n':
        write((in(r.fIn0) - 0.5f) * in(r.fIn1) + 0.5f);
        break;
    case 'o':
        write(((in(r.fIn1) - 0.5f) * (in(r.fIn0) - 0.5f)) * 2.0f + 0.5f);
        break;
    case 'p':
    {
        const float b = in(r.fIn1);
        write(in(r.fIn0) * b + (1.0f - b));
        break;
    }
    case 'M':
        write(RelationOps::mulTriple(in(r.fIn0), in(r.fIn1), in(r.fArg[0].i), r.fArg[1].f, r.fArg[2].f, r.fArg[3].f));
        break;
    case 'X':
    {
        const float x = in(r.fIn0);
        store.setFloat(r.fArg[0].i, RelationOps::crossFadeLeft(x));
        store.setFloat(r.fArg[1].i, RelationOps::crossFadeRight(x));
        break;
    }
    case 'b':
        write(RelationOps::modulateAndClamp(in(r.fIn0), in(r.fIn1), in(r.fArg[0].i)));
        break;
    case 'f':
        write(RelationOps::fromTo(in(r.fIn0), r.fArg[0].f, r.fArg[1].f, r.fArg[2].f, r.fArg[3].f, r.fArg[4].f));
        break;
    case 'F':
        write(RelationOps::fromToKnob(in(r.fIn0), r.fArg[0].f, r.fArg[2].f, r.fArg[1].f, r.fArg[3].f, r.fArg[4].f));
        break;
    case 'k':
        write(RelationOps::knobToGain(in(r.fIn0)));
        break;
    case 's':
        write(RelationOps::sliderToGain(in(r.fIn0)));
        break;
    case 'l':
        write(RelationOps::gainToKnob(in(r.fIn0)));
        break;
    case 't':
        write(RelationOps::gainToSlider(in(r.fIn0)));
        break;
    case 'K':
        write(RelationOps::knobToAnyGain(in(r.fIn0), r.fArg[1].f, r.fArg[0].f, r.fArg[3].f, r.fArg[2].f));
        break;
    case 'q':
        write(RelationOps::quantize(in(r.fIn0), r.fArg[0].f));
        break;
    case 'S':
        if (r.fMeta)
            write(r.fMeta->scale.to(in(r.fIn0)));
        break;
    case 'U':
        // Some scale types have no inverse; such a relation writes nothing.
        if (r.fMeta && r.fMeta->scale.fromValue != nullptr)
            write(r.fMeta->scale.fromValue(r.fMeta->scale, in(r.fIn0)));
        break;
    case 'N':
    case 'O':
        r.fNoiseLast = -1.0f;
        if (r.fArg[2].i >= 0)
        {
            const float reset = in(r.fArg[2].i);
            if (!(reset == r.fArg[3].f))
            {
                r.fArg[3].f = reset;
                r.fArg[4].i = 1;
            }
        }
        break;
    default: // 'y'
        break;
    }
}

void cRelationSpecHandler::tickNoise(float tickRate)
{
    // The generator's set-up divides by the rate: without a positive rate
    // there is no meaningful value to write.
    if (!(tickRate > 0.0f))
        return;
    for (cRelation* r = fNoiseList; r != nullptr; r = r->fNextNoise)
    {
        if (!isNoise(r->fCode))
            continue;
        if (r->fNoiseLast != tickRate)
        {
            r->fNoiseLast = tickRate;
            filteredNoiseInit(r->fNoise, r->fCode == 'O', fStore->getFloat(r->fIn0), fStore->getFloat(r->fIn1),
                              fStore->getFloat(r->fArg[1].i), fStore->getFloat(r->fArg[0].i), tickRate);
            // A smoothing or decay that was no number left the filters no
            // number, and they would stay so (the output pinned at its top):
            // those start again from rest, the generator runs on.
            cFilteredNoiseState& noise = r->fNoise;
            for (float* value : {&noise.follower, &noise.lowPass1, &noise.lowPass2})
                if (!std::isfinite(*value))
                    *value = 0.0f;
        }
        if (r->fArg[4].i != 0)
        {
            noiseSeed(r->fNoise, static_cast<uint32_t>(r->fNoiseSeed));
            r->fArg[4].i = 0;
        }
        fStore->setFloat(r->fDst, filteredNoiseNext(r->fNoise) * 16.0f);
    }
}
