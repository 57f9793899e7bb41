"""Modelling tools: grid neighbourhoods, and multi-label energies minimised
by fusion moves (alpha-expansion or fusion of given proposals).

A multi-label energy over n variables with labels 0 .. L-1 is

    E(x) = sum_i data[i, x_i] + sum_k w_k * cost[x_i, x_j]    over edges[k] = (i, j)

with data an n x L array, cost an L x L array (any costs: non-metric ones
such as truncated quadratics are allowed) and w optional per-edge weights.
A fusion move between labellings x0 and x1 is a binary energy (0: keep x0,
1: take x1) solved by roof duality and completed by the improvement move
seeded with the better of the two, so that the fused labelling is never
above either.
"""

import dataclasses
import itertools
import time

import numpy as np

from . import _checks
from ._core import minimize


def grid_edges(shape, connectivity=None, offsets=None):
    """Edges (m x 2, int64, 0-based, row-major variable numbering) of a grid.

    shape: (h, w) or (d, h, w). connectivity: 4 or 8 in 2-D, 6, 18 or 26 in
    3-D (default: 4 or 6). offsets: instead, a list of offsets such as
    [(0, 1), (1, 0), (2, 0)]; each gives the edges from p to p + offset.
    """
    shape = tuple(_checks.count(s, "shape") for s in shape)
    if len(shape) not in (2, 3):
        raise ValueError(f"shape: expected 2 or 3 dimensions, got {len(shape)}")
    if offsets is None:
        if connectivity is None:
            connectivity = 2 * len(shape)
        steps = [o for o in itertools.product((-1, 0, 1), repeat=len(shape)) if o > (0,) * len(shape)]
        order = sorted(steps, key=lambda o: (sum(map(abs, o)), [-abs(c) for c in o]))
        sizes = {2: {4: 2, 8: 4}, 3: {6: 3, 18: 9, 26: 13}}[len(shape)]
        if connectivity not in sizes:
            raise ValueError(f"connectivity: expected one of {sorted(sizes)} for {len(shape)}-D, got {connectivity}")
        offsets = [o for o in order if sum(map(abs, o)) <= {4: 1, 8: 2, 6: 1, 18: 2, 26: 3}[connectivity]]
    else:
        offsets = [tuple(int(c) for c in o) for o in offsets]
        for k, o in enumerate(offsets):
            if len(o) != len(shape) or not any(o):
                raise ValueError(f"offsets[{k}] = {o}: expected a non-zero offset of {len(shape)} coordinates")
    index = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)
    parts = []
    for o in offsets:
        src = tuple(slice(max(0, -c), s - max(0, c)) for c, s in zip(o, shape))
        dst = tuple(slice(max(0, c), s - max(0, -c)) for c, s in zip(o, shape))
        parts.append(np.stack([index[src].ravel(), index[dst].ravel()], axis=1))
    return np.concatenate(parts) if parts else np.zeros((0, 2), dtype=np.int64)


def _model(data, edges, cost, weights):
    data = _checks.as_array(data, "data")
    if data.ndim != 2 or data.shape[1] < 1:
        raise ValueError(f"data: expected shape (n, L), got {data.shape}")
    n, L = data.shape
    cost = _checks.as_array(cost, "cost")
    if cost.shape != (L, L):
        raise ValueError(f"cost: expected shape ({L}, {L}), got {cost.shape}")
    edges = _checks.indices(edges, "edges", (2,))
    if edges.size and (edges.min() < 0 or edges.max() >= n):
        bad = np.argwhere((edges < 0) | (edges >= n))[0]
        raise ValueError(f"edges{_checks.position(bad)} = {edges[tuple(bad)]}: no such variable (there are {n})")
    if weights is not None:
        weights = _checks.as_array(weights, "weights")
        if weights.shape != (edges.shape[0],):
            raise ValueError(f"weights: expected shape ({edges.shape[0]},), got {weights.shape}")
    floating = any(a is not None and a.dtype.kind == "f" for a in (data, cost, weights))
    dtype = np.float64 if floating else np.int64
    for name, a in (("data", data), ("cost", cost), ("weights", weights)):
        if a is not None and a.dtype.kind not in "biuf":
            raise TypeError(f"{name}: expected numbers, got dtype {a.dtype}")
    data = _checks.energies(data, "data", L, np.dtype(dtype))
    cost = _checks.energies(cost, "cost", L, np.dtype(dtype))
    if weights is not None:
        weights = _checks.energies(weights.reshape(-1, 1), "weights", 1, np.dtype(dtype)).ravel()
    if not floating:
        # Fusion energies in int32 when every term fits with room to spare:
        # the int32 instance is faster (minimize widens when a sum needs it).
        largest = lambda a: 0 if a is None else int(np.abs(a).max(initial=0))
        if max(largest(data), largest(cost) * max(largest(weights), 1)) < 2 ** 24:
            data, cost = data.astype(np.int32), cost.astype(np.int32)
            weights = None if weights is None else weights.astype(np.int32)
    return data, edges, cost, weights


def _labels(x, name, n, L):
    x = _checks.as_array(x, name)
    if x.shape != (n,) or x.dtype.kind not in "iu":
        raise ValueError(f"{name}: expected {n} integer labels, got shape {x.shape} and dtype {x.dtype}")
    if n and (x.min() < 0 or x.max() >= L):
        k = int(np.argmax((x < 0) | (x >= L)))
        raise ValueError(f"{name}[{k}] = {x[k]}: labels are 0 to {L - 1}")
    return x.astype(np.intp)


def _energies(data, edges, cost, weights, x):
    """Energies of the labellings in the rows of x (b x n)."""
    acc = np.float64 if data.dtype.kind == "f" else np.int64
    value = np.take_along_axis(data, x.T, 1).sum(0, dtype=acc)
    if edges.shape[0]:
        pair = cost[x[:, edges[:, 0]], x[:, edges[:, 1]]]
        value = value + (pair * weights if weights is not None else pair).sum(1, dtype=acc)
    return value


def label_energy(data, edges, cost, labels, weights=None):
    """Energy of one multi-label labelling (shape (n,)) or of many (b x n)."""
    data, edges, cost, weights = _model(data, edges, cost, weights)
    x = _checks.as_array(labels, "labels")
    single = x.ndim == 1
    x = np.atleast_2d(x)
    rows = [_labels(r, f"labels[{k}]", data.shape[0], data.shape[1]) for k, r in enumerate(x)]
    value = _energies(data, edges, cost, weights, np.array(rows).reshape(len(rows), -1))
    return value[0].item() if single else value


def _fusion_energy(data, edges, cost, weights, x0, x1):
    """The binary energy of fusing x0 (label 0) with x1 (label 1)."""
    idx = np.arange(data.shape[0])
    unary = np.stack([data[idx, x0], data[idx, x1]], axis=1)
    a, b = edges[:, 0], edges[:, 1]
    L = cost.shape[0]
    flat = cost.ravel()
    pairwise = np.empty((len(edges), 4), dtype=cost.dtype)
    for k, (p, q) in enumerate(((x0, x0), (x0, x1), (x1, x0), (x1, x1))):
        pairwise[:, k] = flat[p[a] * L + q[b]]
    if weights is not None:
        pairwise *= weights[:, None]
    return unary, pairwise


def _fuse(data, edges, cost, weights, x0, x1, probe, seed, from_better=True):
    """Fuses x0 with x1; the move starts from the better of the two, or from
    x0 without comparing them when from_better is False."""
    moving = x0 != x1
    if not moving.any():
        return x0.copy(), moving
    unary, pairwise = _fusion_energy(data, edges, cost, weights, x0, x1)
    first = True
    if from_better:
        e0, e1 = _energies(data, edges, cost, weights, np.stack([x0, x1]))
        first = e0 <= e1
    start = np.zeros(data.shape[0], dtype=np.uint8) if first else np.ones(data.shape[0], dtype=np.uint8)
    r = minimize(unary, edges, pairwise, probe=probe, improve=start, seed=seed)
    taken = r.labels == 1
    return np.where(taken, x1, x0), taken


def fuse(data, edges, cost, x0, x1, weights=None, probe=0, seed=None):
    """Fuses two labellings: returns (x, taken) with x[i] = x1[i] where
    taken[i] else x0[i]; the energy of x is at most that of x0 and of x1."""
    data, edges, cost, weights = _model(data, edges, cost, weights)
    n, L = data.shape
    return _fuse(data, edges, cost, weights, _labels(x0, "x0", n, L), _labels(x1, "x1", n, L), probe, seed)


@dataclasses.dataclass
class FusionResult:
    """labels: the labelling found. energies: its energy at the start and
    after each sweep. sweeps: sweeps run. time: seconds in all."""

    labels: np.ndarray
    energies: list
    sweeps: int
    time: float


def fusion_minimize(data, edges, cost, weights=None, labels=None, proposals=None, max_sweeps=10, probe=0,
                    seed=None, verbose=False):
    """Minimises a multi-label energy by fusion moves.

    proposals: None for alpha-expansion (the constant labellings 0 .. L-1),
    or a sequence of labellings (each n labels) fused in turn. labels: the
    start (default: the cheapest label of each variable's data cost). Sweeps
    over the proposals until one lowers nothing, at most max_sweeps. The
    energy never rises. verbose: prints the energy after each sweep.
    """
    start = time.perf_counter()
    data, edges, cost, weights = _model(data, edges, cost, weights)
    n, L = data.shape
    x = np.argmin(data, axis=1) if labels is None else _labels(labels, "labels", n, L)
    if proposals is None:
        proposals = [np.full(n, a, dtype=np.intp) for a in range(L)]
    else:
        proposals = [_labels(p, f"proposals[{k}]", n, L) for k, p in enumerate(proposals)]
    rng = np.random.default_rng(seed)
    energies = [_energies(data, edges, cost, weights, x[None, :])[0].item()]
    sweeps = 0
    for sweeps in range(1, _checks.count(max_sweeps, "max_sweeps") + 1):
        for k in rng.permutation(len(proposals)) if seed is not None else range(len(proposals)):
            # Never above the current labelling: the energy cannot rise.
            x, _ = _fuse(data, edges, cost, weights, x, proposals[k], probe, seed, from_better=False)
        energies.append(_energies(data, edges, cost, weights, x[None, :])[0].item())
        if verbose:
            print(f"sweep {sweeps}: energy {energies[-1]} ({time.perf_counter() - start:.2f} s)")
        if energies[-1] >= energies[-2]:
            break
    else:
        sweeps = max_sweeps
    return FusionResult(x, energies, sweeps, time.perf_counter() - start)
