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

local function block(path, typeName, argument, prefix)
    cpp:proc('createBlock', path, typeName, argument, prefix, false)
end

block('Auto', 'cShaperFXAutomation', '', '')
block('MaShaper', 'cTransientShaperFX', '', 'MaShaper_')
block('Crossover', 'cCrossover', '', 'Crossover_')
block('LoShaper', 'cTransientShaperFX', '', 'LoShaper_')
block('HiShaper', 'cTransientShaperFX', '', 'HiShaper_')
block('LoGain', 'cGain', 'LoShaperGain', '')
block('OutGain', 'cGain', 'OutGain', '')
block('Limiter', 'cLimiter', '', 'Limiter_')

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
