#!/bin/sh
# Builds the libFuzzer target over the WAV reader with clang (against the
# small result type stand-in that clang 14 needs, see libs/ovri/fuzz).
# Usage: build_fuzzer.sh OUTPUT [CLANG++]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$(dirname "$out")"
cxx=${2:-clang++-14}
"$cxx" -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/../../ovri/fuzz/clang14_shim" -I"$here/../include" -I"$here/../../common/include" \
  "$here/wav_reader_fuzz.cpp" "$here/../src/audio/wav_reader.cpp" -o "$out"
