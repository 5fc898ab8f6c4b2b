#!/usr/bin/env bash
# Installs the built Brindle for the current user, from build/release (or the
# build folder given as $1):
#   VST3 bundle  -> ~/.vst3/Brindle.vst3
#   LV2 bundle   -> ~/.lv2/Brindle.lv2
#   VST2 library -> ~/.vst/libBrindle.so, its data folder -> ~/.vst/BrindleData/
#   product data -> ${XDG_DATA_HOME:-~/.local/share}/Vantor Audio/Brindle/App/
# Every binary carries its data as the build tree has it (the bundles inside,
# the VST2 library in BrindleData/ beside it): the product files, the art and
# font images drawn at build time and "cacert.pem". A host that sets
# XDG_DATA_HOME elsewhere still finds it; the XDG folder, which gets the same
# data, is only the second place a binary looks. Earlier installs are replaced
# whole, never merged: nothing of a stale copy is left.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/release}
ART="$BUILD/brindle/Brindle_artefacts/Release"
DATA_HOME=${XDG_DATA_HOME:-$HOME/.local/share}
APP_FOLDER="$DATA_HOME/Vantor Audio/Brindle/App"
VST2_DATA="$ART/VST/BrindleData"

for f in "$ART/VST3/Brindle.vst3" "$ART/LV2/Brindle.lv2" "$ART/VST/libBrindle.so" "$VST2_DATA/BusesLayout.lua"; do
  [ -e "$f" ] || { echo "install-user: missing $f (build first)" >&2; exit 1; }
done

replace() { # source, destination folder, name
  mkdir -p "$2"
  rm -rf "${2:?}/$3"
  cp -R "$1" "$2/$3"
  echo "installed $2/$3"
}

replace "$ART/VST3/Brindle.vst3" "$HOME/.vst3" Brindle.vst3
replace "$ART/LV2/Brindle.lv2" "$HOME/.lv2" Brindle.lv2
replace "$ART/VST/libBrindle.so" "$HOME/.vst" libBrindle.so
replace "$VST2_DATA" "$HOME/.vst" BrindleData
replace "$VST2_DATA" "$(dirname "$APP_FOLDER")" "$(basename "$APP_FOLDER")"
