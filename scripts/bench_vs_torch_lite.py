"""PyTorch side of scripts/bench-vs-torch for Tessel Lite: a plain
transcription of the TFC-TDF U-Net forward (sub-bands folded into channels,
first conv, five encoder levels of two TFC-TDF blocks and a downscale, the
bottleneck, five decoder levels, final convs) on the weights file that the C++
benchmark also loads.

  python3 bench_vs_torch_lite.py make WEIGHTS   # write random full-size weights
  python3 bench_vs_torch_lite.py run WEIGHTS THREADS [OUT]

`run` prints one JSON object: seconds_per_chunk, cpu_seconds, busy_cores,
peak_rss_MB, threads; with OUT the output is written there as raw float32.
The input is torch.randn(1, 4, 4096, 256) after torch.manual_seed(4), the same
values as the C++ benchmark's.
"""
import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

from bench_vs_torch_core import run_forward, write_safetensors

SCALES, BLOCKS, BASE, GROWTH, BOTTLENECK, SUBBANDS, INSTRUMENTS, EPS = 5, 2, 128, 128, 4, 4, 2, 1e-5


def make(path):
    g = np.random.default_rng(3)
    tensors = {}

    def norm(p, c):
        tensors[p + ".weight"] = np.ones(c, np.float32)
        tensors[p + ".bias"] = np.zeros(c, np.float32)

    def conv(name, shape):
        fan_in = math.prod(shape[1:])
        tensors[name] = (g.standard_normal(shape) / math.sqrt(fan_in)).astype(np.float32)

    def tfc_tdf(n, in_c, c, f):
        for j in range(BLOCKS):
            p = f"{n}.blocks.{j}"
            norm(p + ".tfc1.0", in_c)
            conv(p + ".tfc1.2.weight", (c, in_c, 3, 3))
            norm(p + ".tdf.0", c)
            conv(p + ".tdf.2.weight", (f // BOTTLENECK, f))
            norm(p + ".tdf.3", c)
            conv(p + ".tdf.5.weight", (f, f // BOTTLENECK))
            norm(p + ".tfc2.0", c)
            conv(p + ".tfc2.2.weight", (c, c, 3, 3))
            conv(p + ".shortcut.weight", (c, in_c, 1, 1))
            in_c = c

    c, f = BASE, 1024
    conv("first_conv.weight", (c, 4 * SUBBANDS, 1, 1))
    for i in range(SCALES):
        tfc_tdf(f"encoder_blocks.{i}.tfc_tdf", c, c, f)
        norm(f"encoder_blocks.{i}.downscale.conv.0", c)
        conv(f"encoder_blocks.{i}.downscale.conv.2.weight", (c + GROWTH, c, 2, 2))
        f //= 2
        c += GROWTH
    tfc_tdf("bottleneck_block", c, c, f)
    for i in range(SCALES):
        norm(f"decoder_blocks.{i}.upscale.conv.0", c)
        conv(f"decoder_blocks.{i}.upscale.conv.2.weight", (c, c - GROWTH, 2, 2))
        f *= 2
        c -= GROWTH
        tfc_tdf(f"decoder_blocks.{i}.tfc_tdf", 2 * c, c, f)
    conv("final_conv.0.weight", (c, c + 4 * SUBBANDS, 1, 1))
    conv("final_conv.2.weight", (INSTRUMENTS * 4 * SUBBANDS, c, 1, 1))
    write_safetensors(path, tensors)


def instance_norm(w, x, p):
    return F.instance_norm(x, weight=w[p + ".weight"], bias=w[p + ".bias"], eps=EPS)


def tfc(w, x, p):
    return F.conv2d(F.gelu(instance_norm(w, x, p + ".0")), w[p + ".2.weight"], padding=1)


def blocks(w, x, n):
    for j in range(BLOCKS):
        p = f"{n}.blocks.{j}"
        s = F.conv2d(x, w[p + ".shortcut.weight"])
        y = tfc(w, x, p + ".tfc1")
        t = F.gelu(instance_norm(w, y, p + ".tdf.0")) @ w[p + ".tdf.2.weight"].t()
        t = F.gelu(instance_norm(w, t, p + ".tdf.3")) @ w[p + ".tdf.5.weight"].t()
        x = tfc(w, y + t, p + ".tfc2") + s
    return x


def forward(w, x):
    b, c, f, t = x.shape
    mix = x.reshape(b, c, SUBBANDS, f // SUBBANDS, t).reshape(b, c * SUBBANDS, f // SUBBANDS, t)
    first = F.conv2d(mix, w["first_conv.weight"])
    x = first.transpose(-1, -2)
    skips = []
    for i in range(SCALES):
        x = blocks(w, x, f"encoder_blocks.{i}.tfc_tdf")
        skips.append(x)
        p = f"encoder_blocks.{i}.downscale.conv"
        x = F.conv2d(F.gelu(instance_norm(w, x, p + ".0")), w[p + ".2.weight"], stride=2)
    x = blocks(w, x, "bottleneck_block")
    for i in range(SCALES):
        p = f"decoder_blocks.{i}.upscale.conv"
        x = F.conv_transpose2d(F.gelu(instance_norm(w, x, p + ".0")), w[p + ".2.weight"], stride=2)
        x = torch.cat([x, skips.pop()], 1)
        x = blocks(w, x, f"decoder_blocks.{i}.tfc_tdf")
    x = x.transpose(-1, -2) * first
    x = F.conv2d(F.gelu(F.conv2d(torch.cat([mix, x], 1), w["final_conv.0.weight"])), w["final_conv.2.weight"])
    c_out = x.shape[1]
    x = x.reshape(b, c_out // SUBBANDS, SUBBANDS, f // SUBBANDS, t).reshape(b, c_out // SUBBANDS, f, t)
    return x.reshape(b, INSTRUMENTS, c_out // (SUBBANDS * INSTRUMENTS), f, t)


def run(path, threads, out=None):
    run_forward(path, threads, 4, (1, 4, 4096, 256), forward, out)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        run(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else None)
