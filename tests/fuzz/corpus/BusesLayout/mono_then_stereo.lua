return {
  { ["in"] = { { "In", "mono", true, false } },   out = { { "Out", "mono", true, false } } },
  { ["in"] = { { "In", "stereo", true, false } }, out = { { "Out", "stereo", true, false } } },
}
