#include "tamber/engine/BlockSystemStandardTypes.h"

#include <gtest/gtest.h>


// The engine's factory is where a block family becomes nameable from
// "AudioBoot.lua": a family left out of the list exists but no graph can use it.
TEST(BlockSystemStandardTypesTest, EngineFactoryHoldsEveryFamilysTypes)
{
    const Block::pBlockFactory factory = Block::createStandardBlockFactory();
    auto& table = static_cast<Block::cBlockFactory&>(*factory);
    for (const char* type : {"cContainer", "cTransientShaperFX", "cShaperFXAutomation", "cCrossover", "cLimiter", "cGain",
                             "cFlutter", "cSimpleReverb", "cTransientShaper", "cSimpleComp", "cClickFix",
                             "cStereoWidth", "cReso1", "cReso12", "cPlugChain", "cChorus", "cWobbler", "cPhaser",
                             "cTremolo", "cSampleDegrader", "cBitColor", "cDelay", "cSmoothDelay", "cPitchShifter", "cResoX",
                             "cMidiPlayer", "cMidiRecorder", "cMidiSustain", "cMidiNoteToFeedback", "cMidiNoteCount",
                             "cMidiTrig", "cMidiChordTransform", "cMidiXMod", "cTransientTrig", "cMidiFilterMap",
                             "cAudioPlayer", "cNoiseFX", "cNoise", "cBasicSampler", "cLooper", "cAudioRecorder",
                             "cAudioRecorderAndPlayback", "cMidiTool", "cMidiToParam", "cLuaMidiProcessor",
                             "cSimpleSynth", "cGranularSampler", "cKTSampler"})
        EXPECT_TRUE(table.hasType(type)) << type;
    EXPECT_FALSE(table.hasType("cAudioIn")) << "the engine makes the host input itself";
}
