#!/bin/sh
# Builds the libFuzzer target over the safetensors reader with clang.
# Usage: build_fuzzer.sh OUTPUT [CLANG++]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$(dirname "$out")"
cxx=${2:-clang++-14}
"$cxx" -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/clang14_shim" -I"$here/../include" -I"$here/../../common/include" \
  "$here/safetensors_fuzz.cpp" "$here/../src/quib/music/tessel/engine/safetensors.cpp" \
  "$here/../src/quib/music/tessel/engine/file_bytes.cpp" \
  -lfmt -o "$out"
