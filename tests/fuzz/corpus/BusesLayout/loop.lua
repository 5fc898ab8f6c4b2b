local t = {} for i = 1, 10 do t[i] = { "B" .. i, "mono", true, i > 1 } end return { { ["in"] = t, out = t } }
