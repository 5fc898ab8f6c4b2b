-- The channel layouts Brindle offers a host, in order of preference:
-- stereo in and out, and mono in with stereo out.
return {
    {
        ["in"] = { { "Input", "stereo", true, false } },
        out = { { "Output", "stereo", true, false } },
    },
    {
        ["in"] = { { "Input", "mono", true, false } },
        out = { { "Output", "stereo", true, false } },
    },
}
