#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: safe to run on a machine that already has everything.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # the linker of the sanitizer trees (TAMBER_LINKER=lld in scripts/test.sh)
  lld
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the reference FFT our own FFT is tested and timed against (GPL: never linked into the product)
  libfftw3-dev
  # the onset detector the transient analysis is timed against (GPL: linked only into the benchmark)
  libaubio-dev
  # plug-in framework and plug-in format headers
  juce-modules-source juce-modules-source-data juce-tools fst-dev lv2-dev
  # the LV2 host library the end-to-end tests instantiate the LV2 bundle with
  liblilv-dev
  # codecs Debian's JUCE reads FLAC and Ogg Vorbis with
  libflac-dev libvorbis-dev libogg-dev
  # JUCE's Linux build needs
  libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev
  libgl-dev libglu1-mesa-dev mesa-common-dev libcurl4-openssl-dev
  # the web views: WebKit2GTK's headers to build JUCE's web browser, and the unversioned
  # libgtk-3 and libwebkit2gtk-4.0 names JUCE opens when a view is made
  libwebkit2gtk-4.0-dev
  # framework libraries
  libboost-filesystem-dev libboost-system-dev libboost-thread-dev libboost-regex-dev
  libssl-dev libsqlite3-dev libsqlitecpp-dev libicu-dev libglew-dev
  liblua5.1-0-dev nlohmann-json3-dev libglm-dev libzip-dev zlib1g-dev
  # the CA bundle the product ships as "cacert.pem" for verified HTTPS
  ca-certificates
  # JPEG bitmaps of the GUI
  libjpeg62-turbo-dev
  # headless display and audio tools for end-to-end runs
  xvfb xauth sox
  # drives the real editor's keyboard and mouse under Xvfb in the editor's end-to-end checks
  xdotool
  # the X test extension's client library: the editor checks' long click and drag series send pointer events with it
  libxtst-dev
  # Mesa's software OpenGL driver: Xvfb's GLX renders the GL tests' contexts with it
  libgl1-mesa-dri
  # the open transient shaper the plug-in benchmark compares Brindle with
  calf-plugins
  # the open digital peak limiter the saturating limiter plug's benchmark compares with
  x42-plugins
  # an open stereo compressor the soft-knee compressor plug's benchmark compares with (beside calf-plugins)
  lsp-plugins-lv2
  # the DAW the end-to-end tests load the plug-in in, headless (its session tool and exporter)
  ardour
  # image tools that make the decoder's test fixtures, and libpng that makes and reads the rest in the tests
  imagemagick netpbm libpng-dev
  # a comma-decimal locale the tests run number texts under, as hosts may set it
  locales
  # the font Brindle's product font is rendered from at build time (FreeType: libfreetype-dev above)
  fonts-dejavu-core
  # an independent standard MIDI file writer and reader the MIDI file tests compare with
  midicsv
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The locale tests switch to, generated once when the machine lacks it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
