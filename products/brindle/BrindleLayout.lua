-- Brindle's window layout: where every control sits and what it edits.
-- "GUIBoot.lua" draws and hit-tests from this table, and the tests read it,
-- so the window and its checks share one description. All numbers are window
-- units (the window is 800 × 480; at double density every unit is two pixels).
--
-- Kinds:
--   knob      a frame of "knob__fc64.png" (64 × 64, frame round(v × 63)) under a
--             label, the readout below it; dragging up raises the value.
--   selector  the value-list entries of the parameter as segments stacked from
--             the top, the current one lit; a click picks one.
--   switch    a frame of "switch__fc2.png" (off, on) under a label, the readout
--             below it; a click toggles.
-- A control's rectangle holds its label, its art and its readout: a change of
-- its parameter repaints that rectangle only.

return {
    width = 800,
    height = 480,

    title = { text = "BRINDLE", x = 24, y = 8, w = 240, h = 28 },

    -- Knob geometry inside a knob's rectangle. The art's pointer runs from the
    -- body's rim towards the centre; tipRadius is a point well inside it, at
    -- the angle -135 + 270 × v degrees (clockwise from 12 o'clock).
    knob = {
        frameSize = 64, frameTop = 20, frameCount = 64,
        labelHeight = 16, readoutTop = 88, readoutHeight = 18,
        tipRadius = 16,
        startDegrees = -135, sweepDegrees = 270,
        dragRange = 200, -- units of vertical movement for the whole range
    },
    switch = {
        frameWidth = 48, frameHeight = 24, frameTop = 20,
        labelHeight = 16, readoutTop = 50, readoutHeight = 18,
    },
    selector = { segmentHeight = 32, segmentGap = 8 },

    sections = {
        { label = "TRANSIENTS", x = 20, y = 60, w = 240, h = 176 },
        { label = "FOCUS", x = 280, y = 60, w = 500, h = 176 },
        { label = "MODE", x = 20, y = 256, w = 240, h = 204 },
        { label = "ALGORITHM", x = 280, y = 256, w = 240, h = 204 },
        { label = "OUTPUT", x = 540, y = 256, w = 240, h = 204 },
    },

    controls = {
        { label = "Attack", key = "sfx_Attack", kind = "knob", style = "+-%", x = 30, y = 100, w = 100, h = 108 },
        { label = "Sustain", key = "sfx_Sustain", kind = "knob", style = "+-%", x = 150, y = 100, w = 100, h = 108 },
        { label = "Kick Tightness", key = "sfx_KickTightness", kind = "knob", style = "+-%",
          x = 313, y = 100, w = 100, h = 108 },
        { label = "Snare Body", key = "sfx_SnareBody", kind = "knob", style = "+-%", x = 480, y = 100, w = 100, h = 108 },
        { label = "Bus Presence", key = "sfx_BusPresence", kind = "knob", style = "+-%",
          x = 647, y = 100, w = 100, h = 108 },
        { label = "Mode", key = "sfx_Mode", kind = "selector", x = 40, y = 300, w = 200, h = 112 },
        { label = "Algorithm", key = "sfx_Algo", kind = "selector", x = 300, y = 300, w = 200, h = 112 },
        { label = "Out Level", key = "sfx_OutLevel", kind = "knob", style = "idb", x = 555, y = 300, w = 100, h = 108 },
        { label = "Limiter", key = "sfx_Limiter", kind = "switch", x = 665, y = 292, w = 100, h = 72 },
        { label = "Bypass", key = "sfx_Bypass", kind = "switch", x = 665, y = 374, w = 100, h = 72 },
    },
}
