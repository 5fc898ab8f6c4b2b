#include "utilities/Trace.h"

#include <cstdio>

// Minimal first version: lines go to standard error only.
bool gTraceFlag = false;

void writeTraceLine(const char* format, va_list args)
{
    char line[8192];
    vsnprintf(line, sizeof line, format, args);
    fprintf(stderr, "%s\r\n", line);
}

void trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeTraceLine(format, args);
    va_end(args);
}

cTraceScope::cTraceScope(bool active) : active(active) {}
cTraceScope::~cTraceScope() {}
void cTraceScope::enter(const char*, ...) {}
void setTraceFlag(bool value, int flagNumber)
{
    if (flagNumber == 0)
        gTraceFlag = value;
}
