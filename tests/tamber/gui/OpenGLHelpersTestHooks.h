#pragma once
// The OpenGL helpers' error source for tests. Defined in OpenGLHelpers.cpp
// beside the source checkGLError reads, which no header shows.

#include "tamber/gui/OpenGLHelpers.h"

/** Replaces the error source (nullptr: glGetError again). */
void setGLErrorSourceForTesting(tGLErrorSource source);
