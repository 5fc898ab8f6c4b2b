#pragma once
// The framework's exception types and the one throw macro every throw site uses.

#include <stdexcept>
#include <string>

#include "utilities/Trace.h"

/** Base of the framework's own exceptions; construction writes "Exception: %s". */
class xRZException : public std::exception
{
public:
    explicit xRZException(const std::string& message);
    ~xRZException() override;
    const char* what() const noexcept override;

private:
    std::string message;
};

/** Reading or seeking past the end of data. */
class xRZEOFException : public xRZException
{
public:
    using xRZException::xRZException;
};

/** Malformed data. */
class xRZFormatException : public xRZException
{
public:
    using xRZException::xRZException;
};

/** Thrown by the bounds-checked binary readers ("End of file error"); writes nothing itself. */
class xEOFException : public std::runtime_error
{
public:
    explicit xEOFException(const std::string& message = "End of file error") : std::runtime_error(message) {}
};

/** The calling thread's call stack, one frame a line, names demangled where possible. */
std::string getStackBacktrace();
/** Writes "traceStack\r\n<the calling thread's call stack>" as one trace line. */
void traceStack();

/** Logs where and what is thrown, then throws the expression (evaluated twice, as documented). */
#define TRACED_THROW(expression)                                                                   \
    do                                                                                             \
    {                                                                                              \
        cTraceScope tracedThrowScope_(true);                                                       \
        tracedThrowScope_.enter("Exception thrown");                                               \
        trace("Exception %s thrown at %s:%d", #expression, __FILE__, __LINE__);                    \
        traceStack();                                                                              \
        try                                                                                        \
        {                                                                                          \
            throw expression;                                                                      \
        }                                                                                          \
        catch (const std::exception& tracedThrowCaught_)                                           \
        {                                                                                          \
            trace("%s", tracedThrowCaught_.what());                                                \
        }                                                                                          \
        throw expression;                                                                          \
    } while (0)
