#!/bin/sh
# First inputs of the ONNX import fuzzer, written into the folder $1: the
# small models of the import tests, intact and with each of their broken
# tensors and attributes (those that once crashed the importer among them).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 "$here/../tests/quib/music/tessel/model/onnx_malformed.py" "$1"
rm -f "$1/k.bin" "$1"/*.json  # the external weight's file and the answers are no models
