#!/usr/bin/python3
"""The BS-RoFormer separation of sepbench, written directly in PyTorch: the
peer that sepbench is timed against. Same weights file, same built-in
configuration, same chunking and crossfade; the network is the plain
transcription (per-band loops, full attention score matrices).

    bsroformer_torch_peer.py --model M --input IN.wav --output OUT.f32 [--threads N]

Writes the vocals stem as interleaved little-endian float32 and prints
"separation_seconds <s>".
"""
import argparse
import json
import math
import struct
import sys
import time

import numpy as np
import soundfile as sf
import torch
import torch.nn.functional as F

BANDS = [2] * 24 + [4] * 12 + [12] * 8 + [24] * 8 + [48] * 8 + [128, 129]
DIM, DEPTH, HEADS, DIM_HEAD, FF_MULT, MASK_EXP = 512, 12, 8, 64, 4, 4
N_FFT, HOP, CHUNK, OVERLAP, C = 2048, 441, 352800, 2, 2


def load_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        dtype = {"F32": np.float32, "F16": np.float16}[info["dtype"]]
        arr = np.frombuffer(data, dtype=dtype, count=(b - a) // np.dtype(dtype).itemsize, offset=base + a)
        out[name] = torch.from_numpy(arr.reshape(info["shape"]).astype(np.float32))
    return out


def rms_norm(x, gamma):
    d = x.shape[-1]
    n = x.norm(dim=-1, keepdim=True).clamp_min(1e-12)
    return x / n * math.sqrt(d) * gamma


def rotary(freqs, x):
    n = x.shape[2]
    angles = torch.arange(n, dtype=torch.float32)[:, None] * freqs[None, :]
    table = angles.repeat_interleave(2, dim=1)
    pairs = x.reshape(*x.shape[:-1], -1, 2)
    rot = torch.stack((-pairs[..., 1], pairs[..., 0]), dim=-1).reshape(x.shape)
    return x * table.cos() + rot * table.sin()


def transformer(w, p, x):
    b, n, _ = x.shape
    a = p + ".layers.0.0."
    h = rms_norm(x, w[a + "norm.gamma"])
    qkv = F.linear(h, w[a + "to_qkv.weight"]).reshape(b, n, 3, HEADS, DIM_HEAD).permute(2, 0, 3, 1, 4)
    q, k, v = qkv[0], qkv[1], qkv[2]
    q = rotary(w[a + "rotary_embed.freqs"], q)
    k = rotary(w[a + "rotary_embed.freqs"], k)
    scores = (q @ k.transpose(-1, -2)) * DIM_HEAD ** -0.5
    o = scores.softmax(dim=-1) @ v
    g = F.linear(h, w[a + "to_gates.weight"], w[a + "to_gates.bias"])
    o = o * g.sigmoid().unsqueeze(-1).transpose(1, 2)
    x = F.linear(o.transpose(1, 2).reshape(b, n, HEADS * DIM_HEAD), w[a + "to_out.0.weight"]) + x
    f = p + ".layers.0.1."
    y = F.linear(rms_norm(x, w[f + "net.0.gamma"]), w[f + "net.1.weight"], w[f + "net.1.bias"])
    y = F.linear(F.gelu(y), w[f + "net.4.weight"], w[f + "net.4.bias"])
    return y + x


def network(w, x):
    widths = [2 * b * C for b in BANDS]
    outs, off = [], 0
    for i, wd in enumerate(widths):
        p = f"band_split.to_features.{i}."
        y = rms_norm(x[..., off:off + wd], w[p + "0.gamma"])
        outs.append(F.linear(y, w[p + "1.weight"], w[p + "1.bias"]))
        off += wd
    h = torch.stack(outs, dim=2)  # (1, T, K, D)
    _, t, kb, d = h.shape
    for i in range(DEPTH):
        x = h.transpose(1, 2).reshape(kb, t, d)
        x = transformer(w, f"layers.{i}.0", x).reshape(1, kb, t, d)
        x = x.transpose(1, 2).reshape(t, kb, d)
        h = transformer(w, f"layers.{i}.1", x).reshape(1, t, kb, d)
    h = rms_norm(h, w["final_norm.gamma"])
    outs = []
    for i, wd in enumerate(widths):
        p = f"mask_estimators.0.to_freqs.{i}.0."
        y = torch.tanh(F.linear(h[:, :, i], w[p + "0.weight"], w[p + "0.bias"]))
        y = F.linear(y, w[p + "2.weight"], w[p + "2.bias"])
        outs.append(y[..., :wd] * torch.sigmoid(y[..., wd:]))
    return torch.cat(outs, dim=-1)  # (1, T, F)


def separate(w, audio):
    length = audio.shape[0]
    step = CHUNK // OVERLAP
    pad = (step - length % step) % step
    padded = length + pad
    x = np.zeros((C, padded), dtype=np.float32)
    x[:, :length] = audio.T
    starts = list(range(0, max(padded - CHUNK, 0) + 1, step))
    if starts[-1] + CHUNK < padded:
        starts.append(max(padded - CHUNK, 0))
    h = CHUNK // 2
    window = np.concatenate([np.arange(h) / h, 1 - np.arange(CHUNK - h) / (CHUNK - h)]).astype(np.float32)
    acc = np.zeros((C, padded), dtype=np.float32)
    wsum = np.zeros(padded, dtype=np.float32)
    hann = torch.hann_window(N_FFT, periodic=True)
    for start in starts:
        chunk = np.zeros((C, CHUNK), dtype=np.float32)
        seg = x[:, start:min(start + CHUNK, padded)]
        chunk[:, :seg.shape[1]] = seg
        spectrum = torch.stft(torch.from_numpy(chunk), N_FFT, HOP, N_FFT, hann, center=True, pad_mode="reflect",
                          normalized=False, onesided=True, return_complex=True)  # (C, Fb, T)
        t = spectrum.shape[-1]
        feats = torch.view_as_real(spectrum).permute(2, 1, 0, 3).reshape(1, t, -1)  # frame, bin, channel, part
        masks = network(w, feats)
        m = torch.view_as_complex(masks.reshape(t, -1, C, 2).contiguous()).permute(2, 1, 0)  # (C, Fb, T)
        y = torch.istft(spectrum * m, N_FFT, HOP, N_FFT, hann, center=True).numpy()
        n = min(CHUNK, y.shape[-1], padded - start)
        acc[:, start:start + n] += y[:, :n] * window[:n]
        wsum[start:start + min(CHUNK, padded - start)] += window[:min(CHUNK, padded - start)]
    ok = wsum > np.float32(1e-8)
    acc[:, ok] /= wsum[ok]
    return acc[:, :length]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--input", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    w = load_safetensors(args.model)
    audio, rate = sf.read(args.input, dtype="float32", always_2d=True)
    assert rate == 44100 and audio.shape[1] == 2
    with torch.inference_mode():
        t0 = time.perf_counter()
        out = separate(w, audio)
        seconds = time.perf_counter() - t0
    out.T.astype("<f4").tofile(args.output)
    print(f"separation_seconds {seconds:.3f}")


if __name__ == "__main__":
    sys.exit(main())
