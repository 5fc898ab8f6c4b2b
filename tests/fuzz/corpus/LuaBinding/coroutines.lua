local n = 0
while true do pcall(coroutine.wrap(function() for i = 1, 20 do n = n + 1 end end)) end
