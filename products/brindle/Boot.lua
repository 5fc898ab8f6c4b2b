-- Brindle's boot script, run in every new instance after its store is filled
-- from Params.csv.
--
-- The stepped macros read as named choices: each gets a value list, whose
-- entries are also the positions a host steps through. The first number of
-- each text is the macro's default and must stay equal to its Params.csv
-- default (a restore that misses a value checks the two against each other).
-- The continuous macros read through their "HostTextStyle" in Params.csv.
--
-- Hosts show each macro under the label the editor gives it ("HostName"); they
-- keep knowing it by its store name, which sessions and automation are saved
-- under.

cpp:createMeta("sfx_Algo", "meta", '{ 0.5, 28, 0, 1, 0.5, "Plain,0\nNatural,0.5\nNatural Slow,1" }')
cpp:createMeta("sfx_Mode", "meta", '{ 1, 28, 0, 1, 0.5, "Kick,0\nSnare,0.5\nBus,1" }')
cpp:createMeta("sfx_Limiter", "meta", '{ 0, 28, 0, 1, 0.5, "Off,0\nOn,1" }')
cpp:createMeta("sfx_Bypass", "meta", '{ 0, 28, 0, 1, 0.5, "Off,0\nOn,1" }')

for _, control in ipairs(INCLUDE("BrindleLayout.lua").controls) do
    cpp:createMeta(control.key, "HostName", control.label)
end
