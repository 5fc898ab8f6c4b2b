return { { ["in"] = { { "Input", "stereo", true, false } }, out = { { "Output", "stereo", true, false } } } }
