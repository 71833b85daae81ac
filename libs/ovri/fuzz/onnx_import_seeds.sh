#!/bin/sh
# First inputs of the ONNX import fuzzer, written into the folder $1: the
# small model of the import tests, intact and with each of its broken tensors.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 "$here/../tests/quib/music/tessel/model/onnx_malformed.py" "$1"
rm -f "$1/k.bin"  # the external weight's file is no model
