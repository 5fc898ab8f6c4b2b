#!/usr/bin/env bash
# The main job: install the dependencies, build everything (release), install
# Brindle for the current user, then render the demo drum loop (synthesised
# here: kick, snare, hi-hats) through the INSTALLED VST3 plug-in with a set of
# macro values, and report what it did.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The release tree as the README's build by hand and CI make it: the "release" preset (CMakePresets.json).
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "Built: build/release (framework library, plug-in, tests, benchmarks, tools)"

bash scripts/install-user.sh build/release

# Kick-forward shaping of the loop: kick mode, natural algorithm, more attack,
# a little less sustain, a tighter kick, +2.4 dB out through the limiter.
DEMO=build/demo
mkdir -p "$DEMO"
build/release/tools/renderhost/renderhost \
  --plugin "$HOME/.vst3/Brindle.vst3" --format vst3 \
  --signal drumloop --seconds 8 --rate 44100 --channels 2 --block 512 \
  --param Mode=0 --param Algorithm=0.5 --param Attack=0.8 --param Sustain=0.4 \
  --param "Kick Tightness=0.7" --param "Out Level=0.6" --param Limiter=1 \
  --write-in "$DEMO/drumloop.wav" --out "$DEMO/drumloop-brindle.wav"
echo "Demo: $DEMO/drumloop.wav (dry) and $DEMO/drumloop-brindle.wav (through the installed plug-in)"
