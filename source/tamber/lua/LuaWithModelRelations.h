#pragma once
// Relation specs: texts that tie store parameters together, and the handler
// that parses one and evaluates its relations whenever a watched operand
// changes, with no script running.
//
// Text: an optional init prefix "I ", then relations back to back. A relation
// is an optional direct prefix "D", one code letter, a blank, and the code's
// operands, each followed by exactly one blank. Operands are hexadecimal:
// store object ids, or 16.16 fixed-point constants. Example (ids 0x1F, 0x20,
// 5 and 6): "I c 1F 20 f 5 0 10000 6 0 10000 8000 " copies 0x1F to 0x20 and
// maps 5 (0 … 1) onto 6 (0 … 1) with curve 0.5, evaluating both once.
//
// Every id in a text is checked against the store when the text is parsed, so
// evaluation never meets an id the store did not hand out.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/model/Model.h"
#include "platform/model/ModelParamMeta.h"
#include "utilities/NoiseGenerator.h"

/** Relations one spec can hold. */
constexpr int kMaxRelationsPerSpec = 768;
/** How deeply relation evaluations may nest in one thread before a cycle of direct relations is cut. */
constexpr int kMaxRelationNesting = 64;
/** How many nested evaluations one outermost evaluation may cause in all (branching cycles grow exponentially). */
constexpr int kMaxNestedEvaluations = 65536;

/** One 32-bit argument slot of a relation: an id, an integer or a float, as its code says. */
union tRelationArg
{
    int32_t i;
    float f;
};

/** One parsed relation. */
struct cRelation
{
    int32_t fIn0 = -1;          ///< first input id
    int32_t fIn1 = -1;          ///< second input id, -1 when the code has none
    int32_t fDst = -1;          ///< destination id, -1 when the code has none (y, X)
    tRelationArg fArg[5] = {};  ///< ids, integers or constants by code; noise: [3] last fxreset value, [4].i reset pending
    int32_t fNoiseSeed = 0;     ///< noise relations: the generator's seed (the relation's index)
    float fNoiseLast = -1.0f;   ///< noise relations: tick rate of the last set-up, -1 to set up again
    cFilteredNoiseState fNoise; ///< noise relations: the generator
    std::shared_ptr<Model::cMetaData> fMeta; ///< S and U: metadata of the scaled operand
    int32_t fCode = 'c';        ///< the code letter, without "D"
    cRelation* fNextNoise = nullptr; ///< next noise relation of the same handler
};

/** Holds the relations of one spec text and evaluates them when their watched operands change. */
class cRelationSpecHandler : public Model::iObserver
{
public:
    /** A handler with no relations and no store. */
    cRelationSpecHandler();
    ~cRelationSpecHandler() override;

    cRelationSpecHandler(const cRelationSpecHandler&) = delete;
    cRelationSpecHandler& operator=(const cRelationSpecHandler&) = delete;

    /** Sets the store the relations work on. */
    void setStore(const Model::pStore& store) { fStore = store; }

    /** Replaces the relations with those of spec, registering their listeners on handle; throws at the first
        fault, keeping the relations read before it (LuaBind::LuaError for every parse error). */
    void relationSpecUpdated(const char* spec, const Model::ObserverHandle& handle);

    /** Evaluates relation userId (id is not used); indexes outside the current relations do nothing. */
    void objectChanged(int id, int userId) override;

    /** Moves the noise relations on by one step at tickRate steps per second; a rate that is not positive does nothing. */
    void tickNoise(float tickRate);

    /** Number of current relations. */
    int getCount() const noexcept { return fCount; }
    /** Relation index (0 … kMaxRelationsPerSpec - 1). */
    const cRelation& getRelation(int index) const { return fRelations[index]; }

    /** Id of the spec string object bound to this handler, -1 while free. */
    int32_t getSpecId() const noexcept { return fSpecId; }
    /** True when the spec holds noise relations (which a tick steps on). */
    bool hasNoise() const noexcept { return fNoiseList != nullptr; }
    /** Binds the handler to the spec string object id. */
    void setSpecId(int32_t id) noexcept { fSpecId = id; }

private:
    void unhookAll(const Model::ObserverHandle& handle);
    void hook(int index, const Model::ObserverHandle& handle, bool direct);
    void evaluate(cRelation& r);

    int32_t fSpecId = -1;
    Model::pStore fStore;
    std::unique_ptr<cRelation[]> fRelations;
    cRelation* fNoiseList = nullptr;
    int32_t fCount = 0;
};

/** The value of a relation-spec operand: hexadecimal digits up to the next blank or the end, keeping the
    last 32 bits (characters other than 0-9 count as (code + 9) mod 16); text is moved to the ending character. */
uint32_t readRelationOperand(const char*& text) noexcept;
