local side = { "Side", "any", false, true }
return { { ["in"] = { { "Main", "any", true, false }, side }, out = { { "Out", "any", true, false } } }, [5] = { ["in"] = {}, out = {} } }
