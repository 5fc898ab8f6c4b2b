local t = { 1 } t.me = t return t
