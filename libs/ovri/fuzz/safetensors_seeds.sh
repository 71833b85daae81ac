#!/bin/sh
# First inputs of the safetensors fuzzer, written into the folder $1.
set -eu
/usr/bin/python3 - "$1" <<'PY'
import json, struct, sys
from pathlib import Path
out = Path(sys.argv[1])
def write(name, tensors, meta=None):
    header, data = {}, b""
    if meta is not None:
        header["__metadata__"] = meta
    for tname, dtype, shape, raw in tensors:
        header[tname] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    text = json.dumps(header).encode()
    (out / name).write_bytes(struct.pack("<Q", len(text)) + text + data)
write("one", [("p0", "F32", [2], struct.pack("<2f", 1.0, 2.0))])
write("mixed", [("a", "F16", [2, 1], b"\0<\0>"), ("b", "BF16", [1], b"\0@"), ("c", "F4", [2], b"\x12")],
      {"format": "pt"})
PY
