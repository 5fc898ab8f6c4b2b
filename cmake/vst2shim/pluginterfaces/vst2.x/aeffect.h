#pragma once
// VST 2 interface declarations for JUCE's VST client and VST hosting, taken
// from Debian's fst-dev headers (pluginterfaces/fst/fst.h).
//
// Two records are corrected here, both shorter in fst than the records JUCE
// (and the hosts that pass them) work with, so JUCE wrote past their ends:
// - the speaker arrangement: fst has an open array of speakers (eight bytes
//   without speakers); JUCE sizes and fills it as a record with eight speaker
//   slots built in;
// - the pin properties: fst ends them after the short label (80 bytes); JUCE
//   writes the short label with its terminating zero one byte further, into
//   the reserved tail the full record has (128 bytes).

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
#define VstPinProperties fstShortPinProperties
#include <pluginterfaces/fst/fst.h>
#undef VstSpeakerArrangement
#undef VstPinProperties

struct VstSpeakerArrangement
{
    VstInt32 type;                     // kSpeakerArr... layout code
    VstInt32 numChannels;              // channels in use
    VstSpeakerProperties speakers[8];  // built-in room; longer records are allocated larger
};

struct VstPinProperties
{
    char label[64];            // kVstMaxLabelLen
    VstInt32 flags;            // kVstPinIsActive, kVstPinIsStereo, kVstPinUseSpeaker
    VstInt32 arrangementType;  // kSpeakerArr... layout code
    char shortLabel[8];        // kVstMaxShortLabelLen
    char future[48];           // reserved
};

static_assert(sizeof(VstPinProperties) == 128, "pin record differs from the VST 2 layout");
static_assert(sizeof(VstSpeakerProperties) == 112, "speaker record differs from the VST 2 layout");
static_assert(sizeof(VstSpeakerArrangement) == 8 + 8 * 112, "arrangement record differs from the VST 2 layout");
