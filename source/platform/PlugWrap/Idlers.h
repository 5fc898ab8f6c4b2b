#pragma once
// One process-wide idle timer drives every registered idler on the message
// thread. The timer runs while at least one idler is registered; its period is
// the one asked for by the registration that started it and holds until the
// last idler leaves. The platform timer is a small interface so the host
// wrapper can supply one on its message loop; idleAll can also be called
// directly (tests, hosts without a message loop).

#include <cstddef>

#include "platform/PlugWrap/PlugInterfaces.h"

/** The platform timer behind the idle handler; its ticks must call cIdleHandler::idleAll on the message thread. */
class iIdleTimer
{
public:
    virtual ~iIdleTimer() = default;
    /** Starts (or restarts) ticking every periodMs milliseconds. */
    virtual void start(double periodMs) = 0;
    /** Stops ticking. */
    virtual void stop() = 0;
};

/** The process-wide idler list and its timer. */
class cIdleHandler
{
public:
    /** Installs the platform timer (not owned; nullptr removes it); a running timer moves over to it. */
    static void setTimer(iIdleTimer* timer);
    /** Starts the timer with periodMs when it is not running; a running timer keeps its period. */
    static void initIdleHandling(double periodMs);
    /** One tick: calls every registered idler once, in registration order. */
    static void idleAll();
    /** Whether the timer runs (an idler is registered). */
    static bool isTimerRunning();
    /** Period of the running timer in milliseconds; 0 when it is not running. */
    static double getTimerPeriodMs();
    /** Number of registered idlers. */
    static size_t getIdlerCount();
};

/** Adds an idler (not owned) and makes sure the timer runs; periodMs counts only when it starts the timer. */
void registerIdler(iIdler* idler, double periodMs);
/** Removes the first registration of an idler; the last removal stops the timer. */
void unregisterIdler(iIdler* idler);
