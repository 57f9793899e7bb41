"""Foreground/background segmentation of skimage's coins photograph: a data
term from two intensity models and a contrast-sensitive smoothness term on
the 8-connected grid, solved exactly (the energy is submodular).

    /usr/bin/python3 python/examples/segmentation.py --out build/examples
"""

import time

import numpy as np
import scipy.ndimage
import skimage.data

import qpbo
from common import arguments, save


def segmentation_energy(image, smoothness):
    """int32 unary (n x 2) and pairwise (m x 4) terms, and the edges."""
    h, w = image.shape
    # The light falls off towards the top: intensities relative to a
    # smooth background.
    x = image.astype(np.float64)
    x = (x - scipy.ndimage.gaussian_filter(x, 40)).ravel()
    dark, bright = np.percentile(x, 30), np.percentile(x, 90)
    unary = np.stack([(x - dark) ** 2, (x - bright) ** 2], axis=1) / 100
    edges = qpbo.grid_edges((h, w), 8)
    contrast = np.abs(x[edges[:, 0]] - x[edges[:, 1]])
    weight = smoothness * np.exp(-contrast ** 2 / (2 * 15.0 ** 2))
    pairwise = np.zeros((len(edges), 4))
    pairwise[:, 1] = pairwise[:, 2] = weight
    return np.rint(unary).astype(np.int32), edges, np.rint(pairwise).astype(np.int32)


def main():
    args = arguments(__doc__.splitlines()[0], smoothness=(60.0, "weight of the smoothness term"))
    image = skimage.data.coins()
    start = time.perf_counter()
    unary, edges, pairwise = segmentation_energy(image, args.smoothness)
    model = time.perf_counter() - start
    r = qpbo.minimize(unary, edges, pairwise)
    plain = unary.argmin(axis=1).reshape(image.shape)
    mask = r.labels.reshape(image.shape)
    print(f"coins {image.shape[1]}x{image.shape[0]}: {len(edges)} edges, energy {r.energy}, "
          f"lower bound {r.lower_bound}, open {r.open_after_solve}, model {model:.3f} s, "
          f"solve {r.times['total']:.3f} s")
    save([(image, "skimage.data.coins()", "gray"),
          (plain, "data term alone", "gray"),
          (mask, f"with smoothness: energy {r.energy}\n(= lower bound, {r.times['total'] * 1000:.0f} ms)", "gray")],
         "Binary segmentation by roof duality", f"{args.out}/segmentation.png")


if __name__ == "__main__":
    main()
