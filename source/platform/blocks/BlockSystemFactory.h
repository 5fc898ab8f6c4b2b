#pragma once
// Makes blocks by type name. The factory is a table from type name to create
// function; every subsystem that brings block types lists them once, as a
// table of {name, create function} (`containerBlockTypes()`,
// `dynamicsBlockTypes()`, …), and the engine's standard list
// (tamber/engine/BlockSystemStandardTypes.h) is the union of those tables, so
// the framework here knows no block family and the engine links whatever set
// of block types exists. Type names are case-sensitive. An unregistered
// name throws cUnknownBlockTypeException; nothing is called for it. The host
// audio-in block is not in the table: the engine makes it itself, bound to
// its input batch.
//
// The table is filled while the factory is made and then only read; blocks
// are made on the thread that builds a graph.

#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemInterfaces.h"
#include "platform/blocks/BlockSystemParams.h"

namespace Block
{

/** A block type's create function: makes the block as a shared object. */
using tCreateBlockFunction = pBlock (*)(const cCreateArguments& arguments);

/** One block type as its family lists it: the name a graph uses and the function that makes it. */
struct cBlockType
{
    const char* fName;
    tCreateBlockFunction fCreate;
};

/** A family's block types: the one place each of their names is written. */
using tBlockTypes = std::span<const cBlockType>;

/** Asked for a type name that is not registered: "Unknown block type: <name>". */
class cUnknownBlockTypeException : public std::runtime_error
{
public:
    /** The exception for typeName. */
    explicit cUnknownBlockTypeException(const std::string& typeName);
};

/** Makes blocks by type name. */
class iBlockFactory
{
public:
    /** Makes a block of arguments.fTypeName; the caller names it and adds it to a container. */
    virtual pBlock createBlock(const cCreateArguments& arguments) = 0;

    virtual ~iBlockFactory() = default;
};

/** Shared block factory. */
using pBlockFactory = std::shared_ptr<iBlockFactory>;

/** The table of block types. */
class cBlockFactory final : public iBlockFactory
{
public:
    /** A factory holding the framework's own block types: the containers. */
    cBlockFactory();

    /**
     * Stores create under typeName, replacing an earlier function of that
     * name. A null name or function throws std::invalid_argument.
     */
    void registerType(const char* typeName, tCreateBlockFunction create);
    /** Registers every type of the table in its order, as registerType does. */
    void registerTypes(tBlockTypes types);
    /** True when typeName is registered (exact spelling). */
    bool hasType(const std::string& typeName) const noexcept;
    /** The registered type names in name order. */
    std::vector<std::string> getTypeNames() const;

    /**
     * Traces "Creating block: <type>" in verbose mode and returns what the
     * type's create function makes from arguments whose handles record the
     * block's listeners (withListenerGroup), held so that its last owner ends
     * them first (guardTeardown); an unknown type throws
     * cUnknownBlockTypeException. The create function's own exceptions
     * pass through unchanged.
     */
    pBlock createBlock(const cCreateArguments& arguments) override;

private:
    std::map<std::string, tCreateBlockFunction> fCreators;
};

} // namespace Block
