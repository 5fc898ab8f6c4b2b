-- Drives Ardour's headless session tool (ardour7-lua) for the end-to-end tests
-- (ArdourSessionTest.cpp), on the dummy audio backend. The step and its
-- inputs come from the environment:
--   BRINDLE_STEP      "record":  new session with one stereo track "drums" holding a
--                                region of BRINDLE_SECONDS seconds (recorded silence; the
--                                test then writes its own audio into the region's files)
--                     "insert":  Brindle of BRINDLE_TYPE (an ARDOUR.PluginType number)
--                                first on the track, with BRINDLE_PARAMS set
--                     "readback": prints "PARAM <name>=<value>" for every parameter of the
--                                Brindle on the track, then saves the session again
--   BRINDLE_DIR, BRINDLE_NAME  the session folder and name
--   BRINDLE_PARAMS    "name=value;name=value" in the plug-in's own units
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
    local wanted = tonumber(os.getenv("BRINDLE_TYPE"))
    local info
    for p in ARDOUR.LuaAPI.list_plugins():iter() do
        if p.name == "Brindle" and p.type == wanted then info = p end
    end
    assert(info, "Brindle of type " .. wanted .. " not found")
    local proc = ARDOUR.LuaAPI.new_plugin(Session, info.unique_id, info.type, "")
    assert(not proc:isnil(), "cannot instantiate Brindle")
    track():add_processor_by_index(proc, 0, nil, true)
    local plug = proc:to_insert():plugin(0)
    for pair in string.gmatch(os.getenv("BRINDLE_PARAMS") or "", "[^;]+") do
        local key, value = string.match(pair, "^([^=]+)=(.+)$")
        local found = false
        for n = 0, plug:parameter_count() - 1 do
            local id, ok = plug:nth_parameter(n, true)
            if ok and plug:parameter_label(id) == key then
                ARDOUR.LuaAPI.set_processor_param(proc, n, tonumber(value))
                found = true
            end
        end
        assert(found, "no parameter " .. key)
    end
    print("LATENCY " .. proc:signal_latency())
    save()
elseif step == "readback" then
    assert(load_session(dir, name), "cannot load the session")
    local proc, plug = brindle(track())
    for n = 0, plug:parameter_count() - 1 do
        local id, ok = plug:nth_parameter(n, true)
        if ok and plug:parameter_is_input(id) and plug:parameter_is_control(id) then
            print(string.format("PARAM %s=%.6f", plug:parameter_label(id), ARDOUR.LuaAPI.get_processor_param(proc, n)))
        end
    end
    save()
else
    error("unknown step " .. tostring(step))
end

close_session()
print("STEP DONE")
