#!/usr/bin/env bash
# Installs the built Brindle for the current user, from build/release (or the
# build folder given as $1):
#   VST3 bundle  -> ~/.vst3/Brindle.vst3
#   LV2 bundle   -> ~/.lv2/Brindle.lv2
#   VST2 library -> ~/.vst/libBrindle.so
#   product data -> ${XDG_DATA_HOME:-~/.local/share}/Vantor Audio/Brindle/App/
# The bundles carry their own copy of the data and use it first; the VST2
# library finds the installed data folder. Earlier installs are replaced.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/release}
ART="$BUILD/brindle/Brindle_artefacts/Release"
DATA_HOME=${XDG_DATA_HOME:-$HOME/.local/share}
APP_FOLDER="$DATA_HOME/Vantor Audio/Brindle/App"

for f in "$ART/VST3/Brindle.vst3" "$ART/LV2/Brindle.lv2" "$ART/VST/libBrindle.so"; do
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

mkdir -p "$APP_FOLDER"
find "$APP_FOLDER" -mindepth 1 -delete
cp -R products/brindle/. "$APP_FOLDER/"
echo "installed $APP_FOLDER/"
