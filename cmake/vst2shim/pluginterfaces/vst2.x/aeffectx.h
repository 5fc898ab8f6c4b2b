#pragma once
// The extended VST 2 declarations live in the same fst header; see aeffect.h.
#include "aeffect.h"
