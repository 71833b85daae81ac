#!/bin/sh
# First inputs of the WAV reader fuzzer, written into the folder $1.
set -eu
/usr/bin/python3 - "$1" <<'PY'
import struct, sys
from pathlib import Path
out = Path(sys.argv[1])
def chunk(tag, body):
    return tag + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")
def fmt(tag, channels, rate, bits, container=None, ext=None):
    container = container or bits
    block = channels * container // 8
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, container)
    if ext is not None:
        body += ext
    return chunk(b"fmt ", body)
def extensible(valid, mask, is_float):
    guid = bytes([3 if is_float else 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    return struct.pack("<HHI", 22, valid, mask) + guid
def wav(name, *chunks, data_len=None):
    body = b"WAVE" + b"".join(chunks)
    (out / name).write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
pcm16 = struct.pack("<8h", 0, 1000, -1000, 32767, -32768, 5, 6, 7)
wav("s16", fmt(1, 2, 44100, 16), chunk(b"data", pcm16))
wav("u8_list", fmt(1, 1, 8000, 8), chunk(b"LIST", b"INFOabc"), chunk(b"data", bytes([0, 128, 255])))
wav("f32", fmt(3, 1, 48000, 32), chunk(b"fact", struct.pack("<I", 2)), chunk(b"data", struct.pack("<2f", 0.5, -0.25)))
wav("i24in32", fmt(0xFFFE, 2, 44100, 32, ext=extensible(24, 3, False)),
    chunk(b"data", struct.pack("<4i", 0x7FFFFF00, -0x80000000, 256, 0)))
wav("streamed", fmt(1, 2, 22050, 16), b"data" + struct.pack("<I", 0xFFFFFFFF) + pcm16[:7])
wav("six", fmt(0xFFFE, 6, 44100, 16, ext=extensible(16, 0x3F, False)), chunk(b"data", pcm16 + pcm16[:4]))
PY
