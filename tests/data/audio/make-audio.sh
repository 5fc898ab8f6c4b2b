#!/usr/bin/env bash
# Writes the audio-file fixtures with sox and lame, and beside each accepted
# WAV file the values sox reads from it as raw 32-bit floats (`sox x.wav -t
# f32 x.f32`, channels interleaved), the reference of the WAV reader's tests.
# The signal: 44100 Hz stereo, a 1000 Hz sine at 0.5 on the left and 0.25 on
# the right; mono files carry the left channel. Conversions run without dither.
# The outputs are committed, so the tests never depend on these tools'
# versions; re-run this only to change the fixtures:
#   tests/data/audio/make-audio.sh
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Short masters for the WAV reader, a longer one for the lossy codecs.
sox -r 44100 -n -r 44100 -c 2 -e floating-point -b 32 "$tmp/short.wav" synth 512s sine 1000 sine 1000 remix 1v0.5 2v0.25
sox -r 44100 -n -r 44100 -c 2 -e floating-point -b 32 "$tmp/long.wav" synth 8192s sine 1000 sine 1000 remix 1v0.5 2v0.25

sox -D "$tmp/short.wav" -e unsigned-integer -b 8 pcm8.wav
sox -D "$tmp/short.wav" -e signed-integer -b 16 pcm16.wav
sox -D "$tmp/short.wav" -e signed-integer -b 24 pcm24.wav                 # extensible, as sox writes 24 bits
sox -D "$tmp/short.wav" -e signed-integer -b 24 -t wavpcm pcm24-tag1.wav  # the same data with tag 1
sox -D "$tmp/short.wav" -e signed-integer -b 32 pcm32.wav
sox -D "$tmp/short.wav" -e floating-point -b 32 float32.wav
sox -D "$tmp/short.wav" -e floating-point -b 64 float64.wav               # refused: 64 bits
sox -D "$tmp/short.wav" -e signed-integer -b 16 pcm16-mono.wav remix 1
sox -r 48000 -n -r 48000 -c 6 -e signed-integer -b 16 six-channels.wav synth 16s sine 440
for f in pcm8 pcm16 pcm24 pcm24-tag1 pcm32 float32 pcm16-mono; do
  sox "$f.wav" -t f32 "$f.f32"
done

# Other containers and codecs of the longer signal.
sox -D "$tmp/long.wav" -e signed-integer -b 16 long-pcm16.wav
sox -D "$tmp/long.wav" -e signed-integer -b 16 long.aiff
sox -D "$tmp/long.wav" -e signed-integer -b 16 long.flac
sox -D "$tmp/long.wav" -C 5 long.ogg
lame --quiet -b 192 long-pcm16.wav long.mp3

# Seeds of the fuzz targets over the WAV reader and the in-memory decoder.
mkdir -p ../../fuzz/corpus/WAVReader ../../fuzz/corpus/AudioSample
cp pcm8.wav pcm16-mono.wav pcm24.wav pcm24-tag1.wav float32.wav six-channels.wav ../../fuzz/corpus/WAVReader/
sox -D "$tmp/short.wav" -e signed-integer -b 16 ../../fuzz/corpus/AudioSample/short.aiff
sox -D "$tmp/short.wav" -e signed-integer -b 16 ../../fuzz/corpus/AudioSample/short.flac 2>/dev/null
cp pcm16.wav long.ogg long.mp3 ../../fuzz/corpus/AudioSample/
