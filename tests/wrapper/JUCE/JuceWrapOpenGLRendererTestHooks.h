#pragma once
// The renderer's GLEW initialisation for tests. Defined in
// JuceWrapOpenGLRenderer.cpp beside the function initialiseGLEW calls, which
// no header shows.

#include "wrapper/JUCE/JuceWrapOpenGLRenderer.h"

/** Stands in for glewInit; nullptr restores glewInit. */
void setGlewInitForTesting(tGlewInitFunction function);
