"""PyTorch side of scripts/bench-vs-torch: a plain transcription of the Tessel
Core forward pass (band split, 12 x (time, frequency) transformer layers with
RMS norm, rotary embedding and gated attention, final norm, mask estimators)
on the weights file that the C++ benchmark also loads.

  python3 bench_vs_torch_core.py make WEIGHTS   # write random full-size weights
  python3 bench_vs_torch_core.py run WEIGHTS THREADS [OUT]

`run` prints one JSON object: seconds_per_chunk, cpu_seconds, busy_cores,
peak_rss_MB, threads; with OUT the masks are written there as raw float32.
The input is torch.randn(1, T, 4100) after torch.manual_seed(2), the same
values as the C++ benchmark's (both draw from libtorch's CPU generator); T is
TESSEL_CORE_FRAMES when set (as for the C++ benchmark), else the full chunk's
1151 frames.
"""
import json
import math
import os
import resource
import struct
import sys
import time

import numpy as np
import torch

BANDS = [2] * 24 + [4] * 12 + [12] * 8 + [24] * 8 + [48] * 8 + [128, 129]
D, DEPTH, HEADS, DIM_HEAD, HIDDEN, STEMS = 256, 12, 8, 64, 1024, 6


def make(path):
    g = np.random.default_rng(1)
    tensors = {}

    def rnd(shape, scale):
        return (g.standard_normal(shape) * scale).astype(np.float32)

    for b, w in enumerate(BANDS):
        tensors[f"band_split.to_features.{b}.0.gamma"] = np.ones(4 * w, np.float32)
        tensors[f"band_split.to_features.{b}.1.weight"] = rnd((D, 4 * w), 1 / math.sqrt(4 * w))
        tensors[f"band_split.to_features.{b}.1.bias"] = np.zeros(D, np.float32)
    freqs = (1.0 / 10000 ** (np.arange(0, DIM_HEAD, 2) / DIM_HEAD)).astype(np.float32)
    inner = HEADS * DIM_HEAD
    for l in range(DEPTH):
        for t in range(2):
            p, q = f"layers.{l}.{t}.layers.0.0", f"layers.{l}.{t}.layers.0.1"
            tensors[p + ".norm.gamma"] = np.ones(D, np.float32)
            tensors[p + ".to_qkv.weight"] = rnd((3 * inner, D), 0.05)
            tensors[p + ".rotary_embed.freqs"] = freqs.copy()
            tensors[p + ".to_gates.weight"] = rnd((HEADS, D), 0.05)
            tensors[p + ".to_gates.bias"] = np.zeros(HEADS, np.float32)
            tensors[p + ".to_out.0.weight"] = rnd((D, inner), 0.05)
            tensors[q + ".net.0.gamma"] = np.ones(D, np.float32)
            tensors[q + ".net.1.weight"] = rnd((HIDDEN, D), 0.05)
            tensors[q + ".net.1.bias"] = np.zeros(HIDDEN, np.float32)
            tensors[q + ".net.4.weight"] = rnd((D, HIDDEN), 0.03)
            tensors[q + ".net.4.bias"] = np.zeros(D, np.float32)
    tensors["final_norm.gamma"] = np.ones(D, np.float32)
    for s in range(STEMS):
        for b, w in enumerate(BANDS):
            p = f"mask_estimators.{s}.to_freqs.{b}.0"
            tensors[p + ".0.weight"] = rnd((HIDDEN, D), 0.05)
            tensors[p + ".0.bias"] = np.zeros(HIDDEN, np.float32)
            tensors[p + ".2.weight"] = rnd((8 * w, HIDDEN), 0.03)
            tensors[p + ".2.bias"] = np.zeros(8 * w, np.float32)
    write_safetensors(path, tensors)


def write_safetensors(path, tensors):
    """Writes float32 numpy arrays as a safetensors file, in insertion order."""
    header, offset = {}, 0
    for name, t in tensors.items():
        header[name] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [offset, offset + t.nbytes]}
        offset += t.nbytes
    text = json.dumps(header).encode()
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for t in tensors.values():
            out.write(t.tobytes())


def load(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    w = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        w[name] = torch.from_numpy(np.frombuffer(data[a:b], np.float32).reshape(info["shape"]).copy())
    return w


def rms_norm(x, gamma):
    n = torch.linalg.vector_norm(x, 2, dim=-1, keepdim=True)
    return x / (n + 1e-8) * math.sqrt(x.shape[-1]) * gamma


def rotary(x, freqs):
    b, h, n, dh = x.shape
    angles = torch.arange(n, dtype=torch.float32)[:, None] * freqs[None, :]
    cos, sin = angles.cos()[None, None], angles.sin()[None, None]
    pairs = x.reshape(b, h, n, dh // 2, 2)
    x1, x2 = pairs[..., 0], pairs[..., 1]
    return torch.stack([x1 * cos - x2 * sin, x1 * sin + x2 * cos], -1).reshape(b, h, n, dh)


def attention(w, x, p):
    b, n, _ = x.shape
    h = rms_norm(x, w[p + ".norm.gamma"])
    qkv = (h @ w[p + ".to_qkv.weight"].t()).reshape(b, n, 3, HEADS, DIM_HEAD).permute(2, 0, 3, 1, 4)
    q, k, v = qkv[0], qkv[1], qkv[2]
    q, k = rotary(q, w[p + ".rotary_embed.freqs"]), rotary(k, w[p + ".rotary_embed.freqs"])
    scores = (q @ k.transpose(-1, -2)) / math.sqrt(DIM_HEAD)
    o = scores.softmax(-1) @ v
    gates = torch.sigmoid(h @ w[p + ".to_gates.weight"].t() + w[p + ".to_gates.bias"])
    o = o * gates.unsqueeze(-1).permute(0, 2, 1, 3)
    o = o.permute(0, 2, 1, 3).contiguous().reshape(b, n, HEADS * DIM_HEAD)
    return x + o @ w[p + ".to_out.0.weight"].t()


def feed_forward(w, x, q):
    h = rms_norm(x, w[q + ".net.0.gamma"])
    h = h @ w[q + ".net.1.weight"].t() + w[q + ".net.1.bias"]
    h = torch.nn.functional.gelu(h)
    return x + (h @ w[q + ".net.4.weight"].t() + w[q + ".net.4.bias"])


def forward(w, x):
    feats, o = [], 0
    for b, width in enumerate(BANDS):
        s = x[..., 4 * o: 4 * (o + width)]
        o += width
        s = rms_norm(s, w[f"band_split.to_features.{b}.0.gamma"])
        feats.append(s @ w[f"band_split.to_features.{b}.1.weight"].t() + w[f"band_split.to_features.{b}.1.bias"])
    x = torch.stack(feats, 2)
    for l in range(DEPTH):
        b, t, k, d = x.shape
        x = x.permute(0, 2, 1, 3).contiguous().reshape(b * k, t, d)
        x = feed_forward(w, attention(w, x, f"layers.{l}.0.layers.0.0"), f"layers.{l}.0.layers.0.1")
        x = x.reshape(b, k, t, d).permute(0, 2, 1, 3).contiguous().reshape(b * t, k, d)
        x = feed_forward(w, attention(w, x, f"layers.{l}.1.layers.0.0"), f"layers.{l}.1.layers.0.1")
        x = x.reshape(b, t, k, d)
    x = rms_norm(x, w["final_norm.gamma"])
    stems = []
    for s in range(STEMS):
        outs = []
        for b in range(len(BANDS)):
            p = f"mask_estimators.{s}.to_freqs.{b}.0"
            y = torch.tanh(x[:, :, b] @ w[p + ".0.weight"].t() + w[p + ".0.bias"])
            y = y @ w[p + ".2.weight"].t() + w[p + ".2.bias"]
            outs.append(torch.nn.functional.glu(y, -1))
        stems.append(torch.cat(outs, -1))
    return torch.stack(stems, 1)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_forward(path, threads, seed, shape, forward, out=None):
    """Times forward(weights, torch.randn(shape)) after torch.manual_seed(seed)
    and prints the figures as one JSON object; writes the output to OUT."""
    torch.set_num_threads(threads)
    w = load(path)
    torch.manual_seed(seed)
    x = torch.randn(*shape)
    with torch.inference_mode():
        cpu0, start = cpu_seconds(), time.time()
        y = forward(w, x)
        seconds, cpu = time.time() - start, cpu_seconds() - cpu0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    if out:
        y.contiguous().numpy().astype("<f4").tofile(out)
    print(json.dumps({"seconds_per_chunk": seconds, "cpu_seconds": cpu, "busy_cores": cpu / seconds,
                      "peak_rss_MB": peak, "threads": threads}))


def run(path, threads, out=None):
    frames = int(os.environ.get("TESSEL_CORE_FRAMES", "1151"))
    run_forward(path, threads, 2, (1, frames, 4100), forward, out)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        run(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else None)
