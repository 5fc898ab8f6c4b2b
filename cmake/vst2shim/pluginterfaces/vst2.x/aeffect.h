#pragma once
// VST 2 interface declarations for JUCE's VST client and VST hosting, taken
// from Debian's fst-dev headers (pluginterfaces/fst/fst.h).
//
// One record is corrected here: fst declares the speaker arrangement with an
// open array of speakers (eight bytes without speakers), while JUCE sizes and
// fills that record as one with eight speaker slots built in and writes past
// the end of fst's smaller one. The arrangement below has the layout JUCE
// writes and hosts pass: type, channel count, eight speaker records.

// fst marks the opcodes it has not named with a deprecation attribute; JUCE
// uses some of them, which would flood every build with warnings.
#ifndef FST_DONT_DEPRECATE_UNKNOWN
 #define FST_DONT_DEPRECATE_UNKNOWN 1
#endif

// Names fst's effect record AEffect, as JUCE forward-declares it.
#ifndef FST2VST
 #define FST2VST 1
#endif

// Moves fst's own arrangement type out of the way (FST_TYPE pastes the name,
// which is then rescanned and renamed by this macro).
#define VstSpeakerArrangement fstOpenSpeakerArrangement
#include <pluginterfaces/fst/fst.h>
#undef VstSpeakerArrangement

struct VstSpeakerArrangement
{
    VstInt32 type;                     // kSpeakerArr... layout code
    VstInt32 numChannels;              // channels in use
    VstSpeakerProperties speakers[8];  // built-in room; longer records are allocated larger
};

static_assert(sizeof(VstSpeakerProperties) == 112, "speaker record differs from the VST 2 layout");
static_assert(sizeof(VstSpeakerArrangement) == 8 + 8 * 112, "arrangement record differs from the VST 2 layout");
