"""Binary deblurring of skimage's horse silhouette: the picture blurred by a
3x3 box and corrupted by noise is restored by minimising

    sum_p (y_p - sum_{q in box(p)} x_q)^2 + smoothness * [x_p != x_q on the 4-grid]

over binary x. Expanding the square gives a pairwise term 2 x_q x_r for
every two pixels that share a box: non-submodular, so roof duality leaves
pixels open; probing and the improvement move complete them. Terms on the
same pair of pixels (many boxes share them) are summed by minimize.

    /usr/bin/python3 python/examples/deblurring.py --out build/examples
"""

import time

import numpy as np
import scipy.ndimage
import skimage.data

import qpbo
from common import arguments, save


def deblurring_energy(y, smoothness):
    """Exact int32 terms of the energy above, y being 9 times the blurred
    picture (an integer per pixel)."""
    h, w = y.shape
    index = np.arange(h * w).reshape(h, w)
    box = [(a, b) for a in (-1, 0, 1) for b in (-1, 0, 1)]
    unary = np.zeros((h * w, 2), dtype=np.int64)
    pairs = []
    for k, (a1, b1) in enumerate(box):
        # (y_p - s)^2 with s the box sum: x_q^2 = x_q gives 1 - 2 y_p on x_q = 1.
        q = np.roll(np.roll(index, -a1, 0), -b1, 1)
        inside = np.zeros((h, w), bool)
        inside[max(0, -a1):h - max(0, a1), max(0, -b1):w - max(0, b1)] = True
        np.add.at(unary[:, 1], q[inside], 1 - 2 * y[inside])
        for a2, b2 in box[k + 1:]:
            r = np.roll(np.roll(index, -a2, 0), -b2, 1)
            both = np.zeros((h, w), bool)
            both[max(0, -a1, -a2):h - max(0, a1, a2), max(0, -b1, -b2):w - max(0, b1, b2)] = True
            pairs.append(np.stack([q[both], r[both]], axis=1))
    pairs = np.concatenate(pairs)
    terms = np.zeros((len(pairs), 4), dtype=np.int32)
    terms[:, 3] = 2
    grid = qpbo.grid_edges((h, w), 4)
    potts = np.zeros((len(grid), 4), dtype=np.int32)
    potts[:, 1] = potts[:, 2] = smoothness
    return unary.astype(np.int32), np.concatenate([pairs, grid]), np.concatenate([terms, potts])


def main():
    args = arguments(__doc__.splitlines()[0], noise=(0.35, "standard deviation of the noise"),
                     smoothness=(12, "weight of the smoothness term"), probe=(1, "probing passes"),
                     time_limit=(30.0, "seconds for probing and the move"))
    truth = (~skimage.data.horse()).astype(np.int64)  # 1 on the horse
    rng = np.random.default_rng(0)
    blurred = scipy.ndimage.uniform_filter(truth.astype(float), 3, mode="constant")
    observed = blurred + rng.normal(0, args.noise, truth.shape)
    y = np.rint(9 * observed).astype(np.int64)
    start = time.perf_counter()
    unary, edges, pairwise = deblurring_energy(y, args.smoothness)
    model = time.perf_counter() - start
    r = qpbo.minimize(unary, edges, pairwise, probe=args.probe, improve="zeros", seed=1,
                      time_limit=args.time_limit)
    x = r.labels.reshape(truth.shape)
    naive = (observed > 0.5).astype(int)
    wrong = (x != truth).mean()
    print(f"horse {truth.shape[1]}x{truth.shape[0]}: {len(edges)} terms, model {model:.2f} s; "
          f"open after solve {r.open_after_solve}, after probe {r.open_after_probe}; "
          f"energy {r.energy}, lower bound {r.lower_bound}; times " +
          ", ".join(f"{k} {v:.2f} s" for k, v in r.times.items()) +
          f"; wrong pixels {100 * wrong:.2f}% (threshold: {100 * (naive != truth).mean():.2f}%)")
    after_solve = qpbo.minimize(unary, edges, pairwise).labels.reshape(truth.shape)
    save([(truth, "skimage.data.horse()", "gray"),
          (observed, f"3x3 box blur + noise (sd {args.noise})", "gray"),
          (naive, f"threshold at 1/2: {100 * (naive != truth).mean():.1f}% wrong", "gray"),
          (np.where(after_solve < 0, 0.5, after_solve), f"roof duality: {r.open_after_solve} open (grey)", "gray"),
          (x, f"probe + move: {100 * wrong:.1f}% wrong\nenergy {r.energy}, bound {r.lower_bound}", "gray")],
         "Binary deblurring (non-submodular)", f"{args.out}/deblurring.png", columns=5)


if __name__ == "__main__":
    main()
