#!/usr/bin/env bash
# The main job: install dependencies and build everything (release).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
echo "Built: build/release (framework library, tests, benchmarks, tools)"
