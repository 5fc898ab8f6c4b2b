#include "tamber/TamberInstanceFactory.h"

#include <stdexcept>

#include "utilities/Exceptions.h"

// Placeholder until the instance lands: the shell treats a factory that throws
// as an instance that could not be created.
PlugWrap::iPlug* createTamberInstance(PlugWrap::iHost*)
{
    TRACED_THROW(std::runtime_error("no instance available"));
}
