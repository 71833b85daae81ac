"""Small separation networks exported to ONNX by PyTorch, with an input and
PyTorch's own output, for the tests and the benchmark of the ONNX sessions.

    onnx_nets.py OUT_DIR NAME:KIND[:key=value,...] ...
    onnx_nets.py --time REPEATS NAME:KIND[:key=value,...]

Each net argument writes OUT_DIR/NAME/. With --time the same net (same seed, same
weights) runs REPEATS times in PyTorch after one warm-up run, and one JSON line
gives the best seconds per run. Keys (defaults): opset (17), channels (2),
stems (2), bins (64), frames (33), width (8), seed (17), threads (2).

KIND is one of
  tfc          a TFC-TDF-like U-Net: convolutions, instance norms, GELU, a
               dense layer along frequency (MatMul), a strided down-sampling
               convolution and a transposed up-sampling convolution
  known        the known-answer net: stem s is (s + 1) x the input
  rank3        a net whose output has three axes (1, 2 x C x S, F)
  unsupported  a net with an operator the importer does not know (EyeLike)
  short        the known-answer net cut to half the frames
  tall         the known-answer net with its frequency rows repeated twice

Every net maps (1, 2C, F, T) to (1, S * 2C, F, T) (rank3, short and tall
aside), with a dynamic time axis. A net's folder receives model.onnx, input.f32 and output.f32 (raw
little-endian float32 in row-major order) and meta.json with both shapes.
"""
import json
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import onnx
import torch
import torch.nn as nn

# The exporter warns about instance norms in eval mode; the nets are only run.
warnings.filterwarnings("ignore", category=UserWarning)


class TfcBlock(nn.Module):
    """Two convolution + instance norm + GELU stages and a residual dense
    bottleneck (F -> F / 8 -> F) along the frequency axis."""

    def __init__(self, channels, bins):
        super().__init__()
        self.conv1 = nn.Conv2d(channels, channels, 3, padding=1)
        self.norm1 = nn.InstanceNorm2d(channels, affine=True)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1)
        self.norm2 = nn.InstanceNorm2d(channels, affine=True)
        self.act = nn.GELU()
        self.tdf = nn.Sequential(nn.Linear(bins, max(bins // 8, 1), bias=False), nn.GELU(),
                                 nn.Linear(max(bins // 8, 1), bins, bias=False))

    def forward(self, x):
        y = self.act(self.norm1(self.conv1(x)))
        y = self.act(self.norm2(self.conv2(y)))
        # Dense layer over frequency on (B * C, T, F) rows; the reshapes read
        # the tensor's dynamic shape, as exported separation nets do.
        b, c, f, t = y.shape
        z = self.tdf(y.transpose(2, 3).reshape(b * c, t, f))
        return y + z.reshape(b, c, t, f).transpose(2, 3)


class TfcNet(nn.Module):
    def __init__(self, channels, stems, bins, width):
        super().__init__()
        planes = 2 * channels
        self.first = nn.Conv2d(planes, width, 1)
        self.enc = TfcBlock(width, bins)
        self.down = nn.Conv2d(width, 2 * width, (2, 1), stride=(2, 1))
        self.mid = TfcBlock(2 * width, bins // 2)
        self.up = nn.ConvTranspose2d(2 * width, width, (2, 1), stride=(2, 1))
        self.dec = TfcBlock(width, bins)
        self.last = nn.Conv2d(width, stems * planes, 1)

    def forward(self, x):
        skip = self.enc(self.first(x))
        y = self.mid(self.down(skip))
        y = self.dec(self.up(y) + skip)
        return self.last(y)


class KnownAnswerNet(nn.Module):
    def __init__(self, stems):
        super().__init__()
        self.stems = stems

    def forward(self, x):
        return torch.cat([x * float(s + 1) for s in range(self.stems)], dim=1)


class Rank3Net(nn.Module):
    def __init__(self, stems):
        super().__init__()
        self.stems = stems

    def forward(self, x):
        y = x.mean(dim=3)
        return torch.cat([y * float(s + 1) for s in range(self.stems)], dim=1)


class ShortNet(KnownAnswerNet):
    def forward(self, x):
        return super().forward(x)[..., : x.shape[3] // 2]


class TallNet(KnownAnswerNet):
    def forward(self, x):
        y = super().forward(x)
        return torch.cat([y, y], dim=2)


class UnsupportedNet(nn.Module):
    def forward(self, x):
        eye = torch.eye(x.shape[2])
        return torch.matmul(eye, x)


def build(kind, channels, stems, bins, width):
    if kind == "tfc":
        return TfcNet(channels, stems, bins, width)
    if kind == "known":
        return KnownAnswerNet(stems)
    if kind == "rank3":
        return Rank3Net(stems)
    if kind == "unsupported":
        return UnsupportedNet()
    if kind == "short":
        return ShortNet(stems)
    if kind == "tall":
        return TallNet(stems)
    raise SystemExit(f"unknown net kind {kind}")


DEFAULTS = {"opset": 17, "channels": 2, "stems": 2, "bins": 64, "frames": 33, "width": 8, "seed": 17, "threads": 2}


def make(kind, opts):
    torch.manual_seed(opts["seed"])
    torch.set_num_threads(opts["threads"])
    net = build(kind, opts["channels"], opts["stems"], opts["bins"], opts["width"]).eval()
    x = torch.randn(1, 2 * opts["channels"], opts["bins"], opts["frames"])
    return net, x


def parse(net_arg):
    name, kind, *rest = net_arg.split(":")
    opts = dict(DEFAULTS)
    for pair in ",".join(rest).split(","):
        if pair:
            key, value = pair.split("=")
            if key not in opts:
                raise SystemExit(f"unknown key {key} in {net_arg}")
            opts[key] = int(value)
    return name, kind, opts


def time_runs(repeats, net_arg):
    _, kind, opts = parse(net_arg)
    net, x = make(kind, opts)
    best = float("inf")
    with torch.no_grad():
        net(x)
        for _ in range(repeats):
            start = time.perf_counter()
            net(x)
            best = min(best, time.perf_counter() - start)
    print(json.dumps({"seconds_per_chunk": best, "threads": torch.get_num_threads()}))


def export(folder, kind, opts):
    net, x = make(kind, opts)
    folder.mkdir(parents=True, exist_ok=True)
    model_path = folder / "model.onnx"
    with torch.no_grad():
        y = net(x)
        torch.onnx.export(net, x, str(model_path), opset_version=opts["opset"], input_names=["spectrum"],
                          output_names=["stems"], dynamic_axes={"spectrum": {3: "frames"}})
    onnx.checker.check_model(onnx.load(str(model_path)))
    x.numpy().astype("<f4").tofile(folder / "input.f32")
    y.numpy().astype("<f4").tofile(folder / "output.f32")
    meta = {"kind": kind, **opts, "input_shape": list(x.shape), "output_shape": list(y.shape)}
    (folder / "meta.json").write_text(json.dumps(meta))


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    if sys.argv[1] == "--time":
        time_runs(int(sys.argv[2]), sys.argv[3])
        return
    out = Path(sys.argv[1])
    for net_arg in sys.argv[2:]:
        name, kind, opts = parse(net_arg)
        export(out / name, kind, opts)


if __name__ == "__main__":
    main()
