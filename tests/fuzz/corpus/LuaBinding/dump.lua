return loadstring(string.dump(function() return 1 end)), load(function() return nil end)
