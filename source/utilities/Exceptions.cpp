/*
 * Produces the trace text for failures: an exception's message as it is constructed, and the
 * calling thread's stack. The stack path runs from traceStack through getStackBacktrace, which
 * collects the raw frames and hands each symbol line to describeFrame for demangling.
 */
#include "utilities/Exceptions.h"

#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>

xRZException::xRZException(const std::string& message) : message(message)
{
    trace("Exception: %s", this->message.c_str());
}

xRZException::~xRZException() = default;

const char* xRZException::what() const noexcept
{
    return message.c_str();
}

namespace
{
constexpr int kMaxFrames = 64;

// Turns "module(mangled+0x1f) [0x...]" into "module: demangled + 0x1f"; other forms pass unchanged.
std::string describeFrame(const char* symbol)
{
    const std::string text(symbol);
    const size_t open = text.find('(');
    // With no '(' in the text, open is npos; a search started at npos also yields npos, so the
    // test below catches every missing mark.
    const size_t plus = text.find('+', open);
    const size_t close = text.find(')', open);
    if (open == std::string::npos || plus == std::string::npos || close == std::string::npos || plus > close ||
        plus == open + 1)
        return text;

    const std::string module = text.substr(0, open);
    const std::string mangled = text.substr(open + 1, plus - open - 1);
    const std::string offset = text.substr(plus + 1, close - plus - 1);

    int status = 0;
    // The demangler allocates its result with malloc, hence the free below. A plain C name such as
    // main fails to demangle and is kept as it stands.
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    free(demangled);
    return module + ": " + name + " + " + offset;
}
} // namespace

std::string getStackBacktrace()
{
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    char** symbols = backtrace_symbols(frames, count);

    std::string text;
    // Frame 0 is this function itself.
    for (int i = 1; i < count; ++i)
    {
        text += std::to_string(i - 1);
        text += ": ";
        if (symbols)
            text += describeFrame(symbols[i]);
        else
            text += "?";
        text += "\n";
    }
    // backtrace_symbols returns one block holding both the pointers and the strings, so a single
    // free releases everything.
    free(symbols);
    return text;
}

void traceStack()
{
    if (isThreadQuiet())
        return; // the line would be dropped: do not walk the stack for it
    const std::string stack = getStackBacktrace();
    trace("traceStack\r\n%s", stack.c_str());
}
