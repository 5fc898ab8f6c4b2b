#include "utilities/Exceptions.h"

xRZException::xRZException(const std::string& message) : message(message)
{
    trace("Exception: %s", this->message.c_str());
}
xRZException::~xRZException() = default;
const char* xRZException::what() const noexcept { return message.c_str(); }

void traceStack() {}
