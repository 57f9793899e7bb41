#!/usr/bin/python3
"""Binary energies of alpha-expansion steps for stereo on a real image pair.

Computes disparities for skimage.data.stereo_motorcycle() (Debian package
python3-skimage) by alpha-expansion, each step solved by qpbo-solve, and keeps
the binary energies of some steps as files in the solver's text format, for
the benchmark to solve again:

    stereo_energies.py QPBO_SOLVE OUTDIR

Data term: truncated absolute difference of grey values, min(|L(x, y) -
R(x - d, y)|, 20), disparities 0 .. 63. Smoothness on the four-connected
grid, two variants:
  tl  truncated linear     6 min(|a - b|, 3)       a metric: every step's
                                                   energy is submodular
  tq  truncated quadratic  2 min((a - b)^2, 9)     not a metric: some terms of
                                                   a step are non-submodular,
                                                   as in a fusion move
The labelling starts at the winner-take-all disparities; the steps take the
disparities in a fixed shuffled order. Variables left unlabelled keep their
disparity. Written: OUTDIR/motorcycle-<variant>-step<NN>.txt for the steps in
KEEP, and OUTDIR/motorcycle.log with each step's energy.
"""
import os
import subprocess
import sys

import numpy as np

LABELS = 64
TRUNC_DATA = 20
VARIANTS = {"tl": lambda d: 6 * np.minimum(np.abs(d), 3), "tq": lambda d: 2 * np.minimum(d * d, 9)}
STEPS = 12
KEEP = (1, 6, 12)


def data_costs():
    import skimage.data

    left, right, _ = skimage.data.stereo_motorcycle()
    grey = lambda im: im.astype(np.int32).sum(axis=2) // 3
    L, R = grey(left), grey(right)
    H, W = L.shape
    cost = np.full((LABELS, H, W), TRUNC_DATA, dtype=np.int32)
    for d in range(LABELS):
        cost[d, :, d:] = np.minimum(np.abs(L[:, d:] - R[:, : W - d]), TRUNC_DATA)
    return cost


def pairs(H, W):
    idx = np.arange(H * W).reshape(H, W)
    i = np.concatenate([idx[:, :-1].ravel(), idx[:-1, :].ravel()])
    j = np.concatenate([idx[:, 1:].ravel(), idx[1:, :].ravel()])
    return i, j


def energy(cost, f, V, i, j):
    flat = cost.reshape(LABELS, -1)
    return int(flat[f, np.arange(f.size)].sum() + V(f[i] - f[j]).sum())


def write_step(path, cost, f, alpha, V, i, j):
    flat = cost.reshape(LABELS, -1)
    n = f.size
    e0 = flat[f, np.arange(n)]
    e1 = flat[alpha]
    E00 = V(f[i] - f[j])
    E01 = V(f[i] - alpha)
    E10 = V(alpha - f[j])
    E11 = np.zeros_like(E00)
    with open(path, "w") as out:
        out.write("nodes=%d\nedges=%d\nlabels=2\ntype=int32\n\n" % (n, i.size))
        rows = np.column_stack([np.arange(n), e0, e1])
        out.write("".join("n %d\t%d %d\n" % tuple(r) for r in rows.tolist()))
        rows = np.column_stack([i, j, E00, E01, E10, E11])
        out.write("".join("e %d %d\t%d %d %d %d\n" % tuple(r) for r in rows.tolist()))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    solver, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    cost = data_costs()
    _, H, W = cost.shape
    i, j = pairs(H, W)
    order = np.random.default_rng(20240607).permutation(LABELS)
    # The log comes last, under its name: it says that every file is there.
    log_path = os.path.join(outdir, "motorcycle.log")
    log = open(log_path + ".part", "w")
    log.write("image %d x %d, %d disparities, %d steps per variant\n" % (W, H, LABELS, STEPS))
    for name, V in VARIANTS.items():
        f = cost.argmin(axis=0).ravel()
        log.write("%s: winner-take-all energy %d\n" % (name, energy(cost, f, V, i, j)))
        for step in range(1, STEPS + 1):
            alpha = int(order[(step - 1) % LABELS])
            keep = step in KEEP
            path = os.path.join(outdir, "motorcycle-%s-step%02d.txt" % (name, step))
            if not keep:
                path = os.path.join(outdir, "step.tmp")
            write_step(path, cost, f, alpha, V, i, j)
            run = subprocess.run([solver, path], capture_output=True, text=True, check=True)
            if not keep:
                os.remove(path)
            x = np.array(run.stdout.split(), dtype=np.int32)
            f = np.where(x == 1, alpha, f)
            log.write("%s step %d: alpha %d, %d moved, %d unlabelled, energy %d%s\n"
                      % (name, step, alpha, int((x == 1).sum()), int((x < 0).sum()),
                         energy(cost, f, V, i, j), " (kept)" if keep else ""))
            log.flush()
    log.close()
    os.replace(log_path + ".part", log_path)


if __name__ == "__main__":
    main()
