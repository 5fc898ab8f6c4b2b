return "a\0b", function(x) return x end, 1/0, -0
