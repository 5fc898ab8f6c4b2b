-- Brindle's audio graph: the macro block turns the ten "sfx_" macros into the
-- chain's parameters, then the main shaper, a crossover into low and high
-- band shapers, the low band's gain, the output gain and the limiter.
--
--   inAudio -> Auto -> MaShaper -> Crossover -lo-> LoShaper -> LoGain -> OutGain -> Limiter -> outAudio
--                                            -hi-> HiShaper ----------^
--
-- Only the macros are saved with the plug-in state (Params.csv puts them in
-- "Set_State"); everything the blocks create is derived from them, so every
-- block is created with its add-to-state flag off.
--
-- Where the code is: cpp:proc reaches cTamberAudioEngine::proc
-- (source/tamber/engine/TamberAudioEngineProcedures.cpp); the type names are
-- listed in source/platform/dynamics/DynamicsBlocks.cpp; "inAudio" is the
-- host's input (source/tamber/engine/TamberAudioInBlock.cpp) and "outAudio"
-- what the engine hands back to the host.

local function block(path, typeName, argument, prefix)
    cpp:proc('createBlock', path, typeName, argument, prefix, false)
end

-- source/platform/dynamics/ShaperFXAutomationBlock.cpp (its map: ShaperFXAutomationMap.cpp)
block('Auto', 'cShaperFXAutomation', '', '')
-- source/platform/dynamics/TransientShaperFXBlock.cpp (its DSP: TransientShaperDSP.cpp)
block('MaShaper', 'cTransientShaperFX', '', 'MaShaper_')
-- source/platform/dynamics/CrossoverBlock.cpp (its DSP: CrossoverDSP.cpp)
block('Crossover', 'cCrossover', '', 'Crossover_')
-- source/platform/dynamics/TransientShaperFXBlock.cpp
block('LoShaper', 'cTransientShaperFX', '', 'LoShaper_')
block('HiShaper', 'cTransientShaperFX', '', 'HiShaper_')
-- source/platform/dynamics/GainBlock.cpp (its argument names the key it multiplies by; DSP: GainDSP.cpp)
block('LoGain', 'cGain', 'LoShaperGain', '')
block('OutGain', 'cGain', 'OutGain', '')
-- source/platform/dynamics/LimiterBlock.cpp (its DSP: LimiterDSP.cpp)
block('Limiter', 'cLimiter', '', 'Limiter_')

-- The connections: cContainer::connect (source/platform/blocks/BlockSystemContainer.cpp).

cpp:proc('connect', 'inAudio', 'Auto.in')
cpp:proc('connect', 'Auto.out', 'MaShaper.in')
cpp:proc('connect', 'MaShaper.out', 'Crossover.in')
cpp:proc('connect', 'Crossover.lo', 'LoShaper.in')
cpp:proc('connect', 'Crossover.hi', 'HiShaper.in')
cpp:proc('connect', 'LoShaper.out', 'LoGain.in')
cpp:proc('connect', 'LoGain.out', 'OutGain.in')
cpp:proc('connect', 'HiShaper.out', 'OutGain.in')
cpp:proc('connect', 'OutGain.out', 'Limiter.in')
cpp:proc('connect', 'Limiter.out', 'outAudio')
