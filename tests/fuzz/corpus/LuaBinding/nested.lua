return { 1, "two", { nested = { true, false } }, [3.5] = "x" }
