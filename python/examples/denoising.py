"""Multi-label denoising of skimage's camera photograph by fusion moves:
grey levels quantised to L labels, a quadratic data term and a truncated
quadratic smoothness term (not a metric, so each move is a non-submodular
binary energy), minimised by alpha-expansion with
qpbo.fusion_minimize; the energy after each sweep is printed.

    /usr/bin/python3 python/examples/denoising.py --out build/examples
"""

import time

import numpy as np
import skimage.data
import skimage.transform

import qpbo
from common import arguments, save


def main():
    args = arguments(__doc__.splitlines()[0], labels=(32, "grey levels"), noise=(25.0, "noise (grey levels of 255)"),
                     size=(256, "side of the picture"), smoothness=(2, "weight of the smoothness term"))
    L = args.labels
    clean = skimage.transform.resize(skimage.data.camera(), (args.size, args.size), anti_aliasing=True) * 255
    rng = np.random.default_rng(0)
    noisy = np.clip(clean + rng.normal(0, args.noise, clean.shape), 0, 255)
    step = 255 / (L - 1)
    levels = np.arange(L) * step
    data = ((noisy.reshape(-1, 1) - levels[None, :]) ** 2 / step ** 2).round().astype(np.int32)
    a = np.arange(L)
    cost = args.smoothness * np.minimum((a[:, None] - a[None, :]) ** 2, 16)
    edges = qpbo.grid_edges(clean.shape, 4)
    start = time.perf_counter()
    r = qpbo.fusion_minimize(data, edges, cost, verbose=True)
    took = time.perf_counter() - start
    restored = levels[r.labels].reshape(clean.shape)
    rms = lambda x: np.sqrt(np.mean((x - clean) ** 2))
    print(f"camera {args.size}x{args.size}, {L} labels: {r.sweeps} sweeps, energy {r.energies[0]} -> "
          f"{r.energies[-1]}, {took:.2f} s; rms error {rms(noisy):.1f} -> {rms(restored):.1f}")
    save([(clean, "skimage.data.camera()", "gray"),
          (noisy, f"noise sd {args.noise:g}: rms {rms(noisy):.1f}", "gray"),
          (restored, f"alpha-expansion, {L} labels: rms {rms(restored):.1f}\n"
                     f"energy {r.energies[0]} -> {r.energies[-1]} in {r.sweeps} sweeps, {took:.1f} s", "gray")],
         "Multi-label denoising by fusion moves (truncated quadratic)", f"{args.out}/denoising.png")


if __name__ == "__main__":
    main()
