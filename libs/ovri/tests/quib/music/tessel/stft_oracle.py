"""Reference STFT pair for the tests: torch.stft / torch.istft (centred,
reflect padding, periodic Hann) over the cases listed in cases.txt."""
import sys
from pathlib import Path

import numpy as np
import torch

folder = Path(sys.argv[1])
torch.set_num_threads(2)
for line in (folder / "cases.txt").read_text().splitlines():
    index, n_fft, hop, normalized = line.split()
    n_fft, hop, normalized = int(n_fft), int(hop), normalized == "1"
    x = torch.from_numpy(np.fromfile(folder / f"case_{index}.f32", dtype=np.float32))
    window = torch.hann_window(n_fft, periodic=True)
    spectrum = torch.stft(x, n_fft, hop_length=hop, win_length=n_fft, window=window, center=True,
                      pad_mode="reflect", normalized=normalized, onesided=True, return_complex=True)
    spectrum.real.contiguous().numpy().astype(np.float32).tofile(folder / f"case_{index}.re")
    spectrum.imag.contiguous().numpy().astype(np.float32).tofile(folder / f"case_{index}.im")
    y = torch.istft(spectrum, n_fft, hop_length=hop, win_length=n_fft, window=window, center=True,
                    normalized=normalized, onesided=True)
    y.numpy().astype(np.float32).tofile(folder / f"case_{index}.inv")
