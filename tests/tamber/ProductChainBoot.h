#pragma once
// The product chain as a boot script wires it: Auto -> MaShaper -> Crossover ->
// LoShaper/HiShaper -> LoGain -> OutGain -> Limiter -> outAudio. Shared by the
// chain's end-to-end engine test and its benchmark.

inline constexpr const char* kProductChainBoot = R"(
cpp:proc('createBlock', 'Auto', 'cShaperFXAutomation', '', '')
cpp:proc('createBlock', 'MaShaper', 'cTransientShaperFX', '', 'MaShaper_')
cpp:proc('createBlock', 'Crossover', 'cCrossover', '', 'Crossover_')
cpp:proc('createBlock', 'LoShaper', 'cTransientShaperFX', '', 'LoShaper_')
cpp:proc('createBlock', 'HiShaper', 'cTransientShaperFX', '', 'HiShaper_')
cpp:proc('createBlock', 'LoGain', 'cGain', 'LoShaperGain', '')
cpp:proc('createBlock', 'OutGain', 'cGain', 'OutGain', '')
cpp:proc('createBlock', 'Limiter', 'cLimiter', '', 'Limiter_')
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
)";
