-- Drives Ardour's headless session tool (ardour7-lua) for the end-to-end tests
-- (ArdourSessionTest.cpp), on the dummy audio backend. The step and its
-- inputs come from the environment:
--   BRINDLE_STEP      "record":  new session with one stereo track "drums" holding a
--                                region of BRINDLE_SECONDS seconds (recorded silence; the
--                                test then writes its own audio into the region's files)
--                     "insert":  Brindle of BRINDLE_TYPE (an ARDOUR.PluginType number), or the
--                                LV2 plug-in of URI BRINDLE_URI, first on the track, with
--                                BRINDLE_PARAMS set; prints "PARAM <name>=<value>" for each
--                                control after a second of the engine running
--                     "readback": prints "PARAM <name>=<value>" for every control of the
--                                plug-in on the track, saves the plug-in's state as the preset
--                                BRINDLE_PRESET when that is given, then saves the session again
--                     "describe": prints "CONTROL <name> lower=<l> upper=<u> normal=<n>
--                                integer=<0|1> toggled=<0|1> steps=<n>" for every control of
--                                the plug-in on the track as Ardour describes it
--   BRINDLE_DIR, BRINDLE_NAME  the session folder and name
--   BRINDLE_PARAMS    "name=value;name=value", names as Ardour shows them, values in the
--                     control's own units
-- A plug-in's controls are its input control ports (VST3, VST2) or, for an LV2 plug-in, its
-- patch parameters (Ardour's property controls).
-- Any failure ends the tool with an error, which the test sees as a missing
-- "STEP DONE" line.

local step = os.getenv("BRINDLE_STEP")
local dir = os.getenv("BRINDLE_DIR")
local name = os.getenv("BRINDLE_NAME")
local transport = ARDOUR.TransportRequestSource.TRS_UI

AudioEngine:set_backend("None (Dummy)", "", "Silence")

local function track()
    for r in Session:get_routes():iter() do
        if r:name() == "drums" then return r end
    end
    error("no track named drums")
end

local function brindle(route)
    local proc = route:nth_plugin(0)
    assert(not proc:isnil(), "no plug-in on the track")
    return proc, proc:to_insert():plugin(0)
end

-- The plug-in's controls by the names Ardour shows, in order: { name, get(), set(v), desc }.
-- An LV2 plug-in's patch parameters are property controls, reached through the controllables
-- the session registered (one plug-in on the session: the test's).
local function controls(proc, plug)
    local list = {}
    for n = 0, plug:parameter_count() - 1 do
        local id, ok = plug:nth_parameter(n, true)
        if ok and plug:parameter_is_input(id) and plug:parameter_is_control(id) then
            local _, _, desc = ARDOUR.LuaAPI.plugin_automation(proc, n)
            list[#list + 1] = {
                name = plug:parameter_label(id),
                get = function() return ARDOUR.LuaAPI.get_processor_param(proc, n) end,
                set = function(v) ARDOUR.LuaAPI.set_processor_param(proc, n, v) end,
                desc = desc,
            }
        end
    end
    for c in PBD.Controllable.registered_controllables():iter() do
        if string.find(c:name(), "^property%-") then
            local ac = c:to_automationcontrol()
            list[#list + 1] = {
                name = ac:desc().label,
                get = function() return ac:get_value() end,
                set = function(v) ac:set_value(v, PBD.GroupControlDisposition.NoGroup) end,
                desc = ac:desc(),
            }
        end
    end
    return list
end

local function printControls(list)
    for _, c in ipairs(list) do
        print(string.format("PARAM %s=%.6f", c.name, c.get()))
    end
end

-- Waits (up to ten seconds) until done() holds: a loaded machine may take a while to start or
-- stop the transport and to file a recording.
local function waitFor(done)
    for _ = 1, 100 do
        if done() then return true end
        ARDOUR.LuaAPI.usleep(100000)
    end
    return done()
end

local function save()
    Session:save_state("", false, false, false, false, false)
end

if step == "record" then
    assert(create_session(dir, name, 44100), "cannot create the session")
    local tracks = Session:new_audio_track(2, 2, nil, 1, "drums", ARDOUR.PresentationInfo.max_order,
                                           ARDOUR.TrackMode.Normal, true)
    local t = tracks:front()
    t:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
    Session:maybe_enable_record(false)
    Session:request_roll(transport)
    assert(waitFor(function() return Session:transport_rolling() end), "the transport did not start")
    ARDOUR.LuaAPI.usleep(math.floor(tonumber(os.getenv("BRINDLE_SECONDS")) * 1000000))
    Session:request_stop(false, false, transport)
    assert(waitFor(function() return not Session:transport_rolling() end), "the transport did not stop")
    assert(waitFor(function() return t:playlist():region_list():size() == 1 end), "recording made no region")
    Session:disable_record(false, false)
    t:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
    save()
elseif step == "insert" then
    assert(load_session(dir, name), "cannot load the session")
    local info
    local uri = os.getenv("BRINDLE_URI")
    local wanted = uri and 2 or tonumber(os.getenv("BRINDLE_TYPE"))
    for p in ARDOUR.LuaAPI.list_plugins():iter() do
        if p.type == wanted and (uri and p.unique_id == uri or not uri and p.name == "Brindle") then info = p end
    end
    assert(info, "plug-in " .. (uri or "Brindle") .. " of type " .. wanted .. " not found")
    local proc = ARDOUR.LuaAPI.new_plugin(Session, info.unique_id, info.type, "")
    assert(not proc:isnil(), "cannot instantiate the plug-in")
    track():add_processor_by_index(proc, 0, nil, true)
    local plug = proc:to_insert():plugin(0)
    local list = controls(proc, plug)
    for pair in string.gmatch(os.getenv("BRINDLE_PARAMS") or "", "[^;]+") do
        local key, value = string.match(pair, "^([^=]+)=(.+)$")
        local found = false
        for _, c in ipairs(list) do
            if c.name == key then
                c.set(tonumber(value))
                found = true
            end
        end
        assert(found, "no parameter " .. key)
    end
    print("LATENCY " .. proc:signal_latency())
    -- A second of the engine running: the plug-in has run, and what it told the host has arrived.
    ARDOUR.LuaAPI.usleep(1000000)
    printControls(list)
    save()
elseif step == "readback" then
    assert(load_session(dir, name), "cannot load the session")
    local proc, plug = brindle(track())
    ARDOUR.LuaAPI.usleep(1000000)
    printControls(controls(proc, plug))
    local preset = os.getenv("BRINDLE_PRESET")
    if preset then
        assert(plug:save_preset(preset), "cannot save the preset " .. preset)
    end
    save()
elseif step == "describe" then
    assert(load_session(dir, name), "cannot load the session")
    local proc, plug = brindle(track())
    for _, c in ipairs(controls(proc, plug)) do
        local d = c.desc
        print(string.format("CONTROL %s lower=%g upper=%g normal=%g integer=%d toggled=%d steps=%d", c.name, d.lower,
                            d.upper, d.normal, d.integer_step and 1 or 0, d.toggled and 1 or 0, d.rangesteps))
    end
else
    error("unknown step " .. tostring(step))
end

close_session()
print("STEP DONE")
