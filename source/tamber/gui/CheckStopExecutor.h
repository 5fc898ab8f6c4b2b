#pragma once
// The stop check the window hands to the procedures it runs as background
// jobs: a procedure calls checkStop now and then, and it throws once the job
// (or the framework thread) it runs on was asked to end.

#include <exception>

#include "platform/model/ModelProgress.h"

class cCheckStopExecutor : public Model::iCheckStop
{
public:
    /** What checkStop throws; what() is "Stopped". */
    class xStopExecutor : public std::exception
    {
    public:
        const char* what() const noexcept override { return "Stopped"; }
    };

    /** Throws xStopExecutor on a pool job asked to exit, or on a framework thread asked to exit; else returns. */
    void checkStop() override;
    /** Whether checkStop would throw now; for callers that must not throw (a callback inside a C library). */
    bool shouldStop() const noexcept;
};
