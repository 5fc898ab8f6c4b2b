--LuaWithModel
-- The script-level API every Lua-with-model connection defines on top of
-- `cpp`: a table view of the store (`m`), change hooks shared per object,
-- deferred calls, error handling and evaluation, script inclusion, the
-- builders of relation-spec texts and thin wrappers over `cpp` methods.
--
-- The top level only defines functions and tables (and looks at which
-- methods `cpp` has), so the text also runs in a state without the standard
-- libraries; functions that need a library fail when they are called there.
-- Wrappers over a method the connection does not have fail with an error
-- that names the method.

---------------------------------------------------------------------------
-- Small helpers (local)
---------------------------------------------------------------------------

-- An argument list that keeps its length, nils included.
local function pack(...)
    return { n = select("#", ...), ... }
end

-- Returns its arguments. `return same(cpp:x(...))` keeps the method call out
-- of tail position, so an error of the method is reported under its name.
local function same(...)
    return ...
end

local function callPacked(func, args)
    return func(unpack(args, 1, args.n))
end

local function traceback()
    if debug and debug.traceback then
        return debug.traceback()
    end
    return ""
end

local function nameText(name)
    if name == nil then
        return "(nil)"
    end
    return tostring(name)
end

-- Stops the prelude function user with a clear error when the connection has
-- no method cpp:method (the connection's methods arrive in steps, and a call
-- of a missing one would only say "attempt to call method ... (a nil value)").
-- A plain Lua error, placed at the script line that called user (level: of
-- that line, seen from here), and nothing logged: message handlers call
-- trace, and a hook's failure must stay cheap.
local function need(method, user, level)
    if cpp[method] == nil then
        error(user .. "() needs cpp:" .. method .. ", which this connection does not have", level or 3)
    end
end

---------------------------------------------------------------------------
-- Store access
---------------------------------------------------------------------------

-- Object name -> Lua table, for objects whose value is a table.
modelLuaTables = {}

function getModelTreeValue(name)
    if name == nil or not cpp:objectExists(name) then
        return
    end
    local t = modelLuaTables[name]
    if t ~= nil then
        return t
    end
    return same(cpp:get(name))
end

-- A table value is kept in modelLuaTables; the store object then holds a
-- number that changes with every table assignment, so hooks see it.
function setModelTreeValue(name, value, doCreate, metaInfo)
    if not doCreate and (name == nil or not cpp:objectExists(name)) then
        return
    end
    if type(value) == "table" then
        modelLuaTables[name] = value
        if doCreate then
            value = 1000
        else
            value = cpp:get(name) + 1
        end
    end
    if doCreate then
        cpp:create(name, value)
        if metaInfo ~= nil then
            if type(metaInfo) ~= "table" then
                throw("setModelTreeValue() metaInfo not table!")
            end
            for key, metaValue in pairs(metaInfo) do
                cpp:createMeta(name, key, metaValue)
            end
        end
    else
        cpp:set(name, value)
    end
    return true
end

function legacy_get(name)
    local value = getModelTreeValue(name)
    if value == nil then
        throw("get : Unknown model object! " .. nameText(name))
    end
    return value
end

function legacy_set(name, value, ...)
    if setModelTreeValue(name, value, ...) == nil then
        throw("set : Unknown model object! " .. nameText(name))
    end
end

m = {}
cppProc = {}
if setmetatable then
    setmetatable(m, {
        __index = function(_, key) return legacy_get(key) end,
        __newindex = function(_, key, value) legacy_set(key, value) end,
    })
    -- cppProc.name(...) calls the owner's procedure "name".
    setmetatable(cppProc, {
        __index = function(_, key)
            return function(...) return same(cpp:proc(key, ...)) end
        end,
    })
end

function create(name, value, metaInfo)
    legacy_set(name, value, true, metaInfo)
    return nameToId(name)
end

function copy(src, dst)
    cpp:set(dst, cpp:get(src))
end

function invalidate(name)
    cpp:set(name, cpp:get(name) + 1)
end

function objectExists(name)
    if name == nil or name == "" then
        throw('objectExists() incorrect arg: nil or ""')
    end
    if type(name) == "table" then
        throw("objectExists() incorrect arg type table:" .. (serialize2 and serialize2(name) or ""))
    end
    return same(cpp:objectExists(name))
end

function nameToId(...) return same(cpp:nameToId(...)) end
function getRawDataState(...) return same(cpp:getRawDataState(...)) end
function setRawDataState(...) return same(cpp:setRawDataState(...)) end
function truncToFloat(...)
    need("truncToFloat", "truncToFloat")
    return same(cpp:truncToFloat(...))
end
function flushModelSync(...) return same(cpp:flushModelSync(...)) end
function flushCustomObserver(...)
    need("flushCustomObserver", "flushCustomObserver")
    return same(cpp:flushCustomObserver(...))
end
function traceEnable(...)
    need("traceEnable", "traceEnable")
    return same(cpp:traceEnable(...))
end
function clearCache(...)
    need("clearCache", "clearCache")
    return same(cpp:clearCache(...))
end
function modelDebugDump(...)
    need("modelDebugDump", "modelDebugDump")
    return same(cpp:modelDebugDump(...))
end
function proc(...) return same(cpp:proc(...)) end

function breakpoint(...)
    need("debug", "breakpoint")
    cpp:debug(...)
end

function scanDomain(...)
    need("scanDomain", "scanDomain")
    cpp:scanDomain(...)
end

function getFlatFileList(...)
    need("getFlatFileList", "getFlatFileList")
    cpp:getFlatFileList(...)
    local list = _getFlatFileListReturn
    _getFlatFileListReturn = nil
    return list
end

function getParamSet(name, ...)
    need("getParamSet", "getParamSet")
    cpp:getParamSet(name, ...)
    return _getParamSetReturn
end

function getWrapperType(...)
    return same(cppProc.getWrapperType(...))
end

---------------------------------------------------------------------------
-- Resources
---------------------------------------------------------------------------

-- The domain is checked first, so an empty one is refused as always; then
-- the method (each wrapper has the name of the method it calls).
local function needDomain(domain, text, method)
    if domain == "" then
        throw(text)
    end
    need(method, method, 4)
end

function getRawResource(domain, ...)
    needDomain(domain, "getRawResource() no domain!", "getRawResource")
    return same(cpp:getRawResource(domain, ...))
end

function getTextResource(domain, ...)
    needDomain(domain, "getTextResource() no domain!", "getTextResource")
    return same(cpp:getTextResource(domain, ...))
end

function removeResource(domain, ...)
    needDomain(domain, "removeResource() no domain!", "removeResource")
    return same(cpp:removeResource(domain, ...))
end

function resourceExists(domain, ...)
    needDomain(domain, "resourceExists() no domain!", "resourceExists")
    return same(cpp:resourceExists(domain, ...))
end

function isResourceLocked(domain, ...)
    needDomain(domain, "isResourceLocked() no domain!", "isResourceLocked")
    return same(cpp:isResourceLocked(domain, ...))
end

function getResourceSize(domain, ...)
    needDomain(domain, "getResourceSize() no domain!", "getResourceSize")
    return same(cpp:getResourceSize(domain, ...))
end

function getResourceModifiedTime(domain, ...)
    needDomain(domain, "getResourceModifiedTime() domain!", "getResourceModifiedTime")
    return same(cpp:getResourceModifiedTime(domain, ...))
end

function getResourceHash(domain, ...)
    needDomain(domain, "getResourceHash() no domain!", "getResourceHash")
    return same(cpp:getResourceHash(domain, ...))
end

function saveTextResource(domain, ...)
    needDomain(domain, "saveTextResource() no domain!", "saveTextResource")
    return same(cpp:saveTextResource(domain, ...))
end

function saveTableResource(domain, name, flat, data, ...)
    needDomain(domain, "saveTableResource() no domain!", "saveTableResource")
    if type(data) == "table" and serialize then
        data = serialize(data)
    end
    return same(cpp:saveTableResource(domain, name, flat, data, ...))
end

---------------------------------------------------------------------------
-- Diagnostics
---------------------------------------------------------------------------

-- text, then each further argument after ": ", stopping at the first nil.
local function joinArguments(text, ...)
    local parts = { tostring(text) }
    for i = 1, select("#", ...) do
        local value = select(i, ...)
        if value == nil then
            break
        end
        parts[#parts + 1] = tostring(value)
    end
    return table.concat(parts, ": ")
end

function trace(text, ...)
    need("trace", "trace")
    local line = joinArguments(text, ...)
    local running = coroutine.running()
    if running ~= nil then
        line = tostring(running) .. ": " .. line
    end
    return same(cpp:trace(line))
end

function alert(text, ...)
    need("alert", "alert")
    cpp:alert(joinArguments(text, ...))
end

function luaTraceEnable(...)
    need("luaDebugHookEnable", "luaTraceEnable")
    return same(cpp:luaDebugHookEnable(1, ...))
end
function luaCallstackEnable(...)
    need("luaDebugHookEnable", "luaCallstackEnable")
    return same(cpp:luaDebugHookEnable(2, ...))
end
function luaProfileEnable(...)
    need("luaDebugHookEnable", "luaProfileEnable")
    return same(cpp:luaDebugHookEnable(3, ...))
end

---------------------------------------------------------------------------
-- Change hooks
---------------------------------------------------------------------------

-- Listen id -> object name, and object name -> entry { refCount, id,
-- __maxCount, __freeIds, [index] = { function, arguments, active } }.
-- Both levels allocate their numbers with allocateId / allocateHookEntry.
modelHooks = { __maxCount = 0, __freeIds = {} }

function allocateId(t)
    if t.__maxCount == nil then
        throw("LuaWithModel: __maxCount Expected")
    end
    t.__maxCount = t.__maxCount + 1
    return t.__maxCount
end

function allocateHookEntry(t)
    local free = t.__freeIds
    local count = #free
    if count > 0 then
        local id = free[count]
        free[count] = nil
        return id
    end
    return allocateId(t)
end

function onChange(name, func, ...)
    if type(func) ~= "function" then
        throw("onChange func not a function: " .. tostring(name) .. ": " .. tostring(func))
    end
    local entry = modelHooks[name]
    if entry == nil then
        entry = { refCount = 0, __maxCount = 0, __freeIds = {} }
        modelHooks[name] = entry
    end
    if entry.refCount == 0 and not objectExists(name) then
        -- Checked before a listen id is taken, so a refused name leaks none.
        throw("OnChange no such param: " .. tostring(name))
    end
    local listenId = entry.id or allocateHookEntry(modelHooks)
    if entry.refCount == 0 then
        modelHooks[listenId] = name
        entry.id = listenId
        cpp:onChangeHook(name, listenId)
    end
    entry.refCount = entry.refCount + 1
    local index = allocateHookEntry(entry)
    entry[index] = { func, pack(...), true }
    return { listenId, index }
end

function onChangeUnhook(reference)
    local listenId = reference[1]
    local name = modelHooks[listenId]
    if name == nil then
        alert("onChangeUnhook() modelName missing for ref" .. tostring(listenId))
        return
    end
    local entry = modelHooks[name]
    local index = reference[2]
    if entry[index] == nil then
        -- Unhooked before: counting it again would unhook the other hooks' listener.
        return
    end
    entry[index] = nil
    entry.__freeIds[#entry.__freeIds + 1] = index
    entry.refCount = entry.refCount - 1
    if entry.refCount == 0 then
        cpp:onChangeUnhook(listenId)
        entry.id = nil
        modelHooks[listenId] = nil
        modelHooks.__freeIds[#modelHooks.__freeIds + 1] = listenId
    end
end

function enableHook(reference, active, runInitFuncs)
    local name = modelHooks[reference[1]]
    if name == nil then
        alert("onActiveChange() modelName missing for ref" .. tostring(reference[1]))
        return
    end
    local hook = modelHooks[name][reference[2]]
    if hook == nil then
        return
    end
    hook[3] = active
    if active and runInitFuncs then
        callPacked(hook[1], hook[2])
    end
end

function luaModelChange_(listenId)
    local name = modelHooks[listenId]
    if name == nil then
        return
    end
    local entry = modelHooks[name]
    -- Hooks added while the walk runs wait for the next change.
    local last = entry.__maxCount
    for i = 1, last do
        local hook = entry[i]
        if hook ~= nil and hook[3] then
            callPacked(hook[1], hook[2])
        end
    end
end

function luaModelChange(listenId)
    return luaModelChange_(listenId)
end

---------------------------------------------------------------------------
-- Deferred calls
---------------------------------------------------------------------------

doLaterQueue = {}

function doLater(func, ...)
    if type(func) ~= "function" then
        throw("doLater func not a function: " .. traceback())
    end
    doLaterQueue[#doLaterQueue + 1] = { func, pack(...) }
end

function laterExecute()
    local queue = doLaterQueue
    doLaterQueue = {}
    for i = 1, #queue do
        callPacked(queue[i][1], queue[i][2])
    end
    return #queue
end

---------------------------------------------------------------------------
-- Errors and evaluation
---------------------------------------------------------------------------

-- Raises a Lua error carrying the text (reported as coming from luaThrow).
function throw(...)
    cpp:luaThrow(...)
end

-- Message handler of the owners. Nothing in it may fail, or Lua would report
-- an error in error handling instead of the message it was given. A store
-- without "RELEASE_BUILD" counts as a release build: no traceback appended.
function luaErrorFunc(message, ...)
    local stack = traceback()
    pcall(trace, "luaErrorFunc", message, stack)
    if breakInDebugger then
        pcall(breakInDebugger, message, ...)
    end
    local ok, release = pcall(function()
        if not cpp:objectExists("RELEASE_BUILD") then
            return true
        end
        return cpp:get("RELEASE_BUILD") ~= 0
    end)
    if ok and not release then
        return tostring(message) .. "\r\n\r\n" .. stack
    end
    return message
end

function eval(text, from, ...)
    local chunk, err
    if type(text) ~= "string" then
        err = "not a string"
    elseif string.byte(text, 1) == 27 then
        -- Precompiled chunks are not verified by Lua and can break out of the
        -- state; scripts and data files are loaded as source text only.
        err = "precompiled Lua chunks are refused"
    else
        chunk, err = loadstring(text, from)
    end
    if chunk == nil then
        local name = from
        if name == nil then
            if type(text) == "string" then
                name = string.sub(text, 1, 500)
            else
                name = "eval str NOT A STRING but" .. type(text)
            end
        end
        throw("\n" .. tostring(name) .. " " .. tostring(err))
    end
    local args = pack(...)
    local results = pack(xpcall(function() return callPacked(chunk, args) end, luaErrorFunc))
    if not results[1] then
        throw("\n" .. tostring(from or text) .. " " .. tostring(results[2]))
    end
    return results[2]
end

-- Reads a table written as Lua text (a note map from a user folder) and
-- returns it, or nothing when the text is no table. The text is one table
-- constructor ("return " is put in front unless it starts with it), compiled
-- from source only and run in an empty environment under pcall, so it can
-- reach no library, procedure or file; the state's limits end one that runs
-- away. Never raises an error of its own.
function unserializeNoThrow(text)
    if type(text) ~= "string" or string == nil or loadstring == nil or setfenv == nil or pcall == nil then
        return
    end
    if string.byte(text, 1) == 27 then
        return
    end
    local lead = string.match(text, "^%s*return(.?)")
    if lead == nil or string.match(lead, "^[%w_]$") then
        text = "return " .. text
    end
    local chunk = loadstring(text, "=unserialize")
    if chunk == nil then
        return
    end
    setfenv(chunk, {})
    local ok, value = pcall(chunk)
    if ok and type(value) == "table" then
        return value
    end
end

-- Evaluates a script file of the domain "app", else "luasystem", once; later
-- calls return the first result kept in the global file .. "_inited".
function INCLUDE(file, nonflat)
    local initedName = file .. "_inited"
    local inited = _G[initedName]
    if inited ~= nil then
        return inited
    end
    need("resourceExists", "INCLUDE")
    need("getTextResource", "INCLUDE")
    need("getFullPath", "INCLUDE")
    local domain = "luasystem"
    if cpp:resourceExists("app", file, true) then
        domain = "app"
    end
    local text = cpp:getTextResource(domain, file, true, true)
    local result = eval(text, cpp:getFullPath(domain, file, true))
    _G[initedName] = result or true
    return result
end

-- require "a.b.c" includes the file c.lua; each name is cached in package.loaded.
-- It needs the resource methods of INCLUDE: a connection without them keeps
-- Lua's own require, which still finds modules in package.preload and package.path.
if cpp.resourceExists and cpp.getTextResource and cpp.getFullPath then
    function require(name)
        local loaded = package.loaded[name]
        if loaded ~= nil then
            return loaded
        end
        local file = (string.gsub(name, "^.*%.", "")) .. ".lua"
        local result = INCLUDE(file)
        package.loaded[name] = result
        return result
    end
end

---------------------------------------------------------------------------
-- Relation-spec builders
---------------------------------------------------------------------------

-- name, after checking that the store holds it (else throw text .. name).
local function existing(name, text)
    if not objectExists(name) then
        throw(text .. tostring(name))
    end
    return name
end

function syncDummy()
    return { "y" }
end

function syncCopy(src, dst, direct)
    return { direct and "Dc" or "c",
        existing(src, "syncCopy no such src param "),
        existing(dst, "syncCopy no such dst param ") }
end

function syncCopyConditional(src, dst, condParam, condVal)
    return { "C",
        existing(src, "syncCopy no such src param "),
        existing(dst, "syncCopy no such dst param "),
        existing(condParam, "syncCopy no such condParam param "),
        condVal }
end

function syncAdd(a, b, dst, noHookDst)
    return { noHookDst and "A" or "a",
        existing(a, "syncAdd no such a param "),
        existing(b, "syncAdd no such b param "),
        existing(dst, "syncAdd no such dst param ") }
end

-- The three-operand products share one shape; prefix names their errors.
local function product(code, prefix, a, b, dst)
    return { code,
        existing(a, prefix .. " no such a param "),
        existing(b, prefix .. " no such b param "),
        existing(dst, prefix .. " no such dst param ") }
end

function syncMul(a, b, dst) return product("m", "syncMul", a, b, dst) end
function syncMulBipolarA(a, b, dst) return product("n", "syncCopy", a, b, dst) end
function syncMulBipolarAB(a, b, dst) return product("o", "syncMulBipolarAB", a, b, dst) end
function syncMulMixInv(a, b, dst) return product("p", "syncMulBipolarAB", a, b, dst) end

function syncMulTriple(a, b, c, dst, curve_a, curve_b, curve_c)
    return { "M",
        existing(a, "syncMulTriple no such a param "),
        existing(b, "syncMulTriple no such b param "),
        existing(c, "syncMulTriple no such c param "),
        existing(dst, "syncMulTripe no such dst param "),
        curve_a, curve_b, curve_c }
end

-- fxreset: the name of an object whose changes restart the noise, or -1 for none.
function syncNoiseGen(dst, gain, chaos, smooth, decay, bipolar, fxreset)
    existing(dst, "syncNoiseGen no such a param ")
    existing(gain, "syncNoiseGen no such a param ")
    existing(chaos, "syncNoiseGen no such a param ")
    existing(smooth, "syncNoiseGen no such a param ")
    existing(decay, "syncNoiseGen no such b param ")
    if fxreset == nil then
        throw("syncNoiseGen no fxreset param")
    end
    if type(fxreset) == "string" then
        existing(fxreset, "syncNoiseGen no such b param ")
    end
    return { bipolar and "O" or "N", dst, gain, chaos, smooth, decay, fxreset }
end

function syncModulateAndClamp(inp, modulator, dst, modstyle)
    return { "b",
        existing(inp, "syncCopy no such a param "),
        existing(modulator, "syncCopy no such a param "),
        existing(dst, "syncCopy no such a param "),
        existing(modstyle, "syncCopy no such a param ") }
end

function syncTriangleCrossFade(from, toLeft, toRight)
    return { "X",
        existing(from, "syncFromTo no such from param "),
        existing(toLeft, "syncFromTo no such to param "),
        existing(toRight, "syncFromTo no such to param ") }
end

function syncFromTo(from, fromMin, fromMax, to, toMin, toMax, curve)
    existing(from, "syncFromTo no such from param ")
    existing(to, "syncFromTo no such to param ")
    return { "f", from, tonumber(fromMin), tonumber(fromMax), to,
        tonumber(toMin or 0), tonumber(toMax or 1), tonumber(curve or 0.5) }
end

function syncFromToKnob(from, to, toMin, toMid, toMax, minCurve, maxCurve)
    existing(from, "syncFromTo no such from param ")
    existing(to, "syncFromTo no such to param ")
    return { "F", from, to, tonumber(toMin), tonumber(toMid), tonumber(toMax),
        tonumber(minCurve), tonumber(maxCurve) }
end

-- The two-operand laws share one shape; prefix names their errors.
local function law(code, prefix, src, dst)
    return { code,
        existing(src, prefix .. " no such src param "),
        existing(dst, prefix .. " no such dst param ") }
end

function syncKnob2Gain(src, dst) return law("k", "syncKnob2Gain", src, dst) end
function syncGain2Knob(src, dst) return law("l", "syncGain2Knob", src, dst) end
function syncSlider2Gain(src, dst) return law("s", "syncSlider2Gain", src, dst) end
function syncGain2Slider(src, dst) return law("t", "syncGain2Slider", src, dst) end
function syncToScaled(src, dst, direct) return law(direct and "DS" or "S", "syncToScaled", src, dst) end
function syncFromScaled(src, dst, direct) return law(direct and "DU" or "U", "syncFromScaled", src, dst) end

function syncKnob2AnyGain(src, dst, minGain, maxGain, minCurve, maxCurve)
    local relation = law("K", "syncKnob2Gain", src, dst)
    relation[4] = minGain
    relation[5] = maxGain
    relation[6] = tonumber(minCurve or 0.5)
    relation[7] = tonumber(maxCurve or 0.5)
    return relation
end

-- step: the quantising step written into the text (default 1, whole numbers).
function syncQuantized(src, dst, step)
    local relation = law("q", "syncQuantized", src, dst)
    relation[4] = tonumber(step or 1)
    return relation
end

-- Writes spec (an array of relations from the builders) as relation-spec
-- text into the string object name: ids of names and 16.16 fixed-point
-- constants in hexadecimal, every token followed by one blank; withInit
-- asks for each relation to be evaluated once when the text is parsed.
function syncCommit(name, spec, withInit)
    local parts = {}
    if withInit then
        parts[1] = "I "
    end
    for i = 1, #spec do
        local relation = spec[i]
        parts[#parts + 1] = relation[1] .. " "
        for k = 2, #relation do
            local operand = relation[k]
            if type(operand) == "string" then
                parts[#parts + 1] = toHexString(nameToId(operand)) .. " "
            else
                parts[#parts + 1] = toHexString(math.floor(operand * 65536)) .. " "
            end
        end
    end
    m[name] = table.concat(parts)
end

function createSyncSpecParam(name)
    create(name, "")
    return same(cpp:createRelationSpecParam(nameToId(name)))
end
