"""Stereo on skimage's rectified motorcycle pair (left, right and the
ground-truth disparity ship with skimage): a truncated colour-difference
data cost over the disparity range, a truncated linear smoothness term
weighted by the left image's contrast, and qpbo.fusion_minimize by
alpha-expansion. Prints the energy after each sweep, the time, and the
share of pixels (with a ground truth) whose disparity is more than 1 off.

    /usr/bin/python3 python/examples/stereo.py --out build/examples
    /usr/bin/python3 python/examples/stereo.py --scale 1     (full resolution, slower)
"""

import time

import numpy as np
import scipy.ndimage
import skimage.data
import skimage.transform

import qpbo
from common import arguments, save


def data_cost(left, right, disparities, truncation, window):
    """Cost of disparity d at each left pixel: the colour difference to the
    right pixel d to its left, truncated (the truncation where that pixel
    lies outside the picture), averaged over a window."""
    h, w, _ = left.shape
    cost = np.full((h, w, disparities), truncation, dtype=np.float64)
    for d in range(disparities):
        diff = np.abs(left[:, d:] - right[:, :w - d]).sum(axis=2)
        cost[:, d:, d] = np.minimum(diff, truncation)
    cost = scipy.ndimage.uniform_filter(cost, size=(window, window, 1), mode="nearest")
    return cost.reshape(h * w, disparities)


def main():
    args = arguments(__doc__.splitlines()[0], scale=(0.5, "resolution relative to the pair's (500x741)"),
                     smoothness=(4, "weight of the smoothness term"), truncation=(40, "data cost truncation"),
                     window=(5, "side of the window the data cost is averaged over"),
                     jump=(3, "truncation of the smoothness term (disparities)"), sweeps=(5, "most sweeps"))
    left, right, truth = skimage.data.stereo_motorcycle()
    s = args.scale
    if s != 1:
        size = (round(left.shape[0] * s), round(left.shape[1] * s))
        resize = lambda a: skimage.transform.resize(a, size, anti_aliasing=True, preserve_range=True)
        left, right = resize(left.astype(float)), resize(right.astype(float))
        truth = skimage.transform.resize(truth, size, order=0, anti_aliasing=False) * s
    left, right = left.astype(float), right.astype(float)
    known = np.isfinite(truth)
    disparities = int(np.ceil(truth[known].max())) + 4
    h, w = truth.shape

    start = time.perf_counter()
    data = np.rint(data_cost(left, right, disparities, args.truncation, args.window)).astype(np.int32)
    edges = qpbo.grid_edges((h, w), 4)
    contrast = np.abs(left.reshape(-1, 3)[edges[:, 0]] - left.reshape(-1, 3)[edges[:, 1]]).sum(axis=1)
    weights = np.where(contrast < 20, 2 * args.smoothness, args.smoothness).astype(np.int32)
    a = np.arange(disparities)
    cost = np.minimum(np.abs(a[:, None] - a[None, :]), args.jump).astype(np.int32)
    model = time.perf_counter() - start
    r = qpbo.fusion_minimize(data, edges, cost, weights, max_sweeps=args.sweeps, verbose=True)
    found = r.labels.reshape(h, w).astype(float)
    wta = data.argmin(axis=1).reshape(h, w)
    bad = lambda d: 100 * np.mean(np.abs(d[known] - truth[known]) > 1)
    print(f"motorcycle {w}x{h}, {disparities} disparities, {len(edges)} edges: model {model:.2f} s, "
          f"{r.sweeps} sweeps in {r.time:.1f} s; energy {r.energies[0]} -> {r.energies[-1]}; "
          f"pixels more than 1 off: {bad(found):.1f}% (best data cost alone: {bad(wta):.1f}%)")
    shown = np.where(known, truth, np.nan)
    save([(left.astype(np.uint8), "left (skimage.data.stereo_motorcycle)", None),
          (wta, f"best data cost alone: {bad(wta):.1f}% off by > 1", "viridis"),
          (found, f"alpha-expansion: {bad(found):.1f}% off by > 1\n"
                  f"energy {r.energies[-1]}, {r.sweeps} sweeps, {r.time:.1f} s", "viridis"),
          (shown, "ground truth (white: unknown)", "viridis")],
         f"Stereo by fusion moves ({w}x{h}, disparities 0..{disparities - 1})", f"{args.out}/stereo.png",
         columns=2, limits=(0, disparities - 1))


if __name__ == "__main__":
    main()
