-- Brindle's window script: the ten macros as knobs, selectors and switches
-- with their readouts, over the background panel, in the product font (font
-- 0, "gen_font9"). Where everything sits is in "BrindleLayout.lua".
--
-- Drawing: `draw` lists the panel first, then the title, the section frames
-- and the controls that meet the pass rectangle (clipX1 … clipY2), for the
-- draw pass or, while "UseAsyncDrawer" is 1, for the background drawer.
-- Interaction: a press on a knob opens a host gesture, vertical movement
-- while the button is held sets the value, the release closes the gesture;
-- a click on a segment or a switch is one whole gesture. While a gesture is
-- open the instance hands every store change of its parameter to the host, so
-- setting the store is what sends the value (asking for it with
-- setEditAutomationParam as well would send each value twice). Every macro change,
-- whoever made it (the host, a state restore, this script), repaints that
-- control's rectangle only.

BrindleLayout = INCLUDE("BrindleLayout.lua")
BrindleGUI = {}

local L = BrindleLayout
local G = BrindleGUI

local kNoTint = 0x808080
local kTitleColour = 0xE8E6E1
local kSectionColour = 0x7D838D
local kFrameColour = 0x3A3F48
local kLabelColour = 0xA8AEB8
local kReadoutColour = 0xE2A03F
local kSegmentColour = 0x2C3037
local kSegmentLitColour = 0xE2A03F
local kSegmentEdgeColour = 0x4A505A
local kSegmentTextColour = 0xB8BDC5
local kSegmentLitTextColour = 0x17191D

G.panel = proc("loadBitmap", "app", "brindle_panel.png", true)
G.knobArt = proc("loadBitmap", "app", "knob__fc64.png", true)
G.switchArt = proc("loadBitmap", "app", "switch__fc2.png", true)

---------------------------------------------------------------------------
-- Value lists and readouts
---------------------------------------------------------------------------

-- A decimal text as a number, whatever the process's locale (Lua's tonumber
-- follows the C library's decimal point); nil when it is none.
local function decimal(text)
    local sign, whole, fraction = string.match(text, "^%s*(%-?)(%d*)%.?(%d*)%s*$")
    if sign == nil or (whole == "" and fraction == "") then
        return nil
    end
    local scale = 10 ^ #fraction
    local value = ((whole == "" and 0 or tonumber(whole)) * scale + (fraction == "" and 0 or tonumber(fraction))) / scale
    return sign == "-" and -value or value
end

-- The value list "Boot.lua" gave a stepped macro: { { name =, value = }, … } in order.
local function valueList(key)
    local list = {}
    local name = key .. ".meta"
    if not cpp:objectExists(name) then
        return list
    end
    local text = string.match(cpp:get(name), '"(.*)"')
    if text == nil then
        return list
    end
    for line in string.gmatch(text, "[^\n]+") do
        local entry, number = string.match(line, "^(.*),([^,]*)$")
        local value = entry and decimal(number)
        if value ~= nil then
            list[#list + 1] = { name = entry, value = value }
        end
    end
    return list
end

-- A number printed with a format of digits and at most one decimal point,
-- the point a '.' whatever the locale.
local function printNumber(format, x)
    return (string.gsub(string.format(format, x), "[^%-%d]", "."))
end

-- The hosts' readouts of the continuous macros, computed in single precision
-- as the host texts are.
local readouts = {
    ["+-%"] = function(v)
        return printNumber("%.0f", truncToFloat(200 * truncToFloat(v - 0.5))) .. "%"
    end,
    ["idb"] = function(v)
        return printNumber("%.1f", truncToFloat(24 * truncToFloat(v - 0.5))) .. " dB"
    end,
}

-- The entry of a value list that a value selects, as the host's text names it:
-- the value held to 0 … 1 (NaN as 0) picks position round(v × (count - 1)),
-- in single precision, a value halfway between two entries the upper one.
local function entryIndex(list, v)
    local count = #list
    if count < 2 then
        return 1
    end
    local x = v > 0 and math.min(v, 1) or 0
    return math.floor(truncToFloat(truncToFloat(x * (count - 1)) + 0.5)) + 1
end

G.controls = {}
for _, control in ipairs(L.controls) do
    G.controls[control.key] = control
    if control.kind ~= "knob" then
        control.values = valueList(control.key)
    end
end

-- The readout of a control at value v (its stored value when v is nil).
function G.readout(key, v)
    local control = G.controls[key]
    v = v or cpp:get(key)
    if control.kind == "knob" then
        return readouts[control.style](v)
    end
    local entry = control.values[entryIndex(control.values, v)]
    return entry and entry.name or ""
end

-- A knob's frame for value v: round(v × 63), kept inside the strip.
function G.knobFrame(v)
    local last = L.knob.frameCount - 1
    return math.max(0, math.min(last, math.floor(v * last + 0.5)))
end

-- Segment i of a selector: x, y, w, h.
function G.segmentRect(control, i)
    local s = L.selector
    return control.x, control.y + (i - 1) * (s.segmentHeight + s.segmentGap), control.w, s.segmentHeight
end

---------------------------------------------------------------------------
-- Drawing
---------------------------------------------------------------------------

local floats, strings = {}, {}
local nf, ns = 0, 0

local function record9(a, b, c, d, e, f, g, h, i)
    floats[nf + 1], floats[nf + 2], floats[nf + 3] = a, b, c
    floats[nf + 4], floats[nf + 5], floats[nf + 6] = d, e, f
    floats[nf + 7], floats[nf + 8], floats[nf + 9] = g, h, i
    nf = nf + 9
end

local function bitmap(x, y, w, h, id, frame)
    record9(1000, x, y, w, h, id, frame, 1, kNoTint)
end

local function fill(x, y, w, h, colour)
    record9(1002, x, y, w, h, colour, 1, 0, 0)
end

local function outline(x, y, w, h, colour)
    record9(1003, x, y, w, h, 1, colour, 1, 0)
end

-- One line of text centred vertically in its box; align 0 left, 1 centre, 2 right.
local function text(x, y, w, h, colour, align, s)
    record9(1001, x, y, w, h, -1, colour, 1, align)
    floats[nf + 1], floats[nf + 2] = 0, #s
    nf = nf + 2
    ns = ns + 1
    strings[ns] = s
end

local function drawKnob(c)
    local k = L.knob
    local v = cpp:get(c.key)
    text(c.x, c.y, c.w, k.labelHeight, kLabelColour, 1, c.label)
    bitmap(c.x + (c.w - k.frameSize) / 2, c.y + k.frameTop, k.frameSize, k.frameSize, G.knobArt, G.knobFrame(v))
    text(c.x, c.y + k.readoutTop, c.w, k.readoutHeight, kReadoutColour, 1, G.readout(c.key, v))
end

local function drawSwitch(c)
    local s = L.switch
    local v = cpp:get(c.key)
    text(c.x, c.y, c.w, s.labelHeight, kLabelColour, 1, c.label)
    bitmap(c.x + (c.w - s.frameWidth) / 2, c.y + s.frameTop, s.frameWidth, s.frameHeight, G.switchArt,
        v >= 0.5 and 1 or 0)
    text(c.x, c.y + s.readoutTop, c.w, s.readoutHeight, kReadoutColour, 1, G.readout(c.key, v))
end

local function drawSelector(c)
    local lit = entryIndex(c.values, cpp:get(c.key))
    for i, entry in ipairs(c.values) do
        local x, y, w, h = G.segmentRect(c, i)
        fill(x, y, w, h, i == lit and kSegmentLitColour or kSegmentColour)
        outline(x, y, w, h, kSegmentEdgeColour)
        text(x, y, w, h, i == lit and kSegmentLitTextColour or kSegmentTextColour, 1, entry.name)
    end
end

local drawers = { knob = drawKnob, switch = drawSwitch, selector = drawSelector }

function draw()
    nf, ns = 0, 0
    local x1, y1 = clipX1 or 0, clipY1 or 0
    local x2, y2 = clipX2 or L.width, clipY2 or L.height
    local function visible(r)
        return r.x < x2 and r.y < y2 and r.x + r.w > x1 and r.y + r.h > y1
    end
    bitmap(0, 0, L.width, L.height, G.panel, 0)
    local t = L.title
    if visible(t) then
        text(t.x, t.y, t.w, t.h, kTitleColour, 0, t.text)
    end
    for _, s in ipairs(L.sections) do
        if visible(s) then
            outline(s.x, s.y, s.w, s.h, kFrameColour)
            text(s.x + 12, s.y + 6, s.w - 24, 18, kSectionColour, 0, s.label)
        end
    end
    for _, c in ipairs(L.controls) do
        if visible(c) then
            drawers[c.kind](c)
        end
    end
    GUIPrimitives, GUIPrimitivesN = floats, nf
    GUIStringPrimitives, GUIStringPrimitivesN = strings, ns
    if endDrawBatchC and cpp:get("UseAsyncDrawer") == 1 then
        -- The background drawer takes the same list through its own functions.
        local i = 1
        while i + 8 <= nf do
            push9FloatsC(floats[i], floats[i + 1], floats[i + 2], floats[i + 3], floats[i + 4], floats[i + 5],
                floats[i + 6], floats[i + 7], floats[i + 8])
            i = i + 9
        end
        for k = i, nf do
            pushFloatC(floats[k])
        end
        for k = 1, ns do
            pushStringC(strings[k])
        end
        endDrawBatchC()
    end
end

---------------------------------------------------------------------------
-- Interaction
---------------------------------------------------------------------------

local function inside(x, y, rx, ry, rw, rh)
    return x >= rx and y >= ry and x < rx + rw and y < ry + rh
end

-- One whole gesture: the host hears begin, the new value and end.
local function setInOneGesture(key, v)
    proc("beginEditAutomationParam", key)
    cpp:set(key, v)
    proc("endEditAutomationParam", key)
end

local function press(x, y)
    for _, c in ipairs(L.controls) do
        if inside(x, y, c.x, c.y, c.w, c.h) then
            if c.kind == "knob" then
                G.drag = { key = c.key, start = cpp:get(c.key), startY = y }
                proc("beginEditAutomationParam", c.key)
            elseif c.kind == "switch" then
                setInOneGesture(c.key, cpp:get(c.key) >= 0.5 and 0 or 1)
            else
                for i, entry in ipairs(c.values) do
                    if inside(x, y, G.segmentRect(c, i)) then
                        setInOneGesture(c.key, entry.value)
                    end
                end
            end
            return
        end
    end
end

local function release()
    local drag = G.drag
    G.drag = nil
    if drag then
        proc("endEditAutomationParam", drag.key)
    end
end

onChange("MouseDown", function()
    if cpp:get("MouseDown") == 1 then
        if G.drag == nil then
            press(cpp:get("MouseX"), cpp:get("MouseY"))
        end
    else
        release()
    end
end)

onChange("MousePosChange", function()
    local drag = G.drag
    if drag == nil or cpp:get("MouseDown") ~= 1 then
        return
    end
    local dy = cpp:get("MouseY") - drag.startY
    local v = math.max(0, math.min(1, drag.start - dy / L.knob.dragRange))
    cpp:set(drag.key, v)
end)

-- A macro change repaints its control; nothing to repaint while no editor shows the window.
function G.repaintControl(c)
    if cpp:get("GuiWindowIsOpen") == 1 then
        proc("wantRepaint", c.x, c.y, c.w, c.h)
    end
end

for _, c in ipairs(L.controls) do
    onChange(c.key, G.repaintControl, c)
end
