/*
 * Keeps a map from type name to create function and makes blocks through it. The constructor files
 * the container types first; other tables are added through registerTypes, and createBlock looks
 * the name up and wraps the result for teardown.
 */
#include "platform/blocks/BlockSystemFactory.h"

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemContainer.h"

#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace Block
{

cUnknownBlockTypeException::cUnknownBlockTypeException(const std::string& typeName)
    : std::runtime_error("Unknown block type: " + typeName)
{
}

cBlockFactory::cBlockFactory()
{
    registerTypes(containerBlockTypes());
}

void cBlockFactory::registerType(const char* typeName, tCreateBlockFunction create)
{
    // Rejecting null here lets createBlock call whatever it finds without a check.
    if (!typeName || !create)
        TRACED_THROW(std::invalid_argument("registerType: a block type needs a name and a create function"));
    // The key is a copy of the text, and a later registration wins, even over a built-in type.
    fCreators[typeName] = create;
}

void cBlockFactory::registerTypes(tBlockTypes types)
{
    // If an entry is refused, the ones before it stay registered.
    for (const cBlockType& type : types)
        registerType(type.fName, type.fCreate);
}

bool cBlockFactory::hasType(const std::string& typeName) const noexcept
{
    return fCreators.find(typeName) != fCreators.end();
}

std::vector<std::string> cBlockFactory::getTypeNames() const
{
    std::vector<std::string> names;
    names.reserve(fCreators.size());
    for (const auto& [name, create] : fCreators)
        names.push_back(name);
    return names;
}

pBlock cBlockFactory::createBlock(const cCreateArguments& arguments)
{
    if (gTraceFlag)
        trace("Creating block: %s", arguments.fTypeName.c_str());
    // The lookup comes first, so an unknown name throws before a listener group or block is made.
    const auto found = fCreators.find(arguments.fTypeName);
    if (found == fCreators.end())
        TRACED_THROW(cUnknownBlockTypeException(arguments.fTypeName));
    // The block registers its listeners through handles that record them, and its last owner ends them (and its
    // drive entry) before its destructor runs.
    return guardTeardown(found->second(withListenerGroup(arguments)));
}

} // namespace Block
