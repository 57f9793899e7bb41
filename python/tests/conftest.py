"""Shared fixtures: random energies of binary variables, and brute force."""

import itertools

import numpy as np
import pytest

import qpbo


def random_energy(rng, n, m, scale=10, dtype=np.int32, repeats=0.0, unary=True):
    """n variables, m pairwise terms on random pairs (a share `repeats` of
    them on pairs already used, in either order), entries in [-scale, scale]."""
    pairs = []
    while len(pairs) < m:
        if pairs and rng.random() < repeats:
            i, j = pairs[rng.integers(len(pairs))]
            pairs.append((j, i) if rng.random() < 0.5 else (i, j))
            continue
        i, j = rng.choice(n, 2, replace=False)
        pairs.append((int(i), int(j)))
    edges = np.array(pairs, dtype=np.int64).reshape(-1, 2)
    draw = (lambda *s: rng.integers(-scale, scale + 1, s)) if np.dtype(dtype).kind == "i" else \
        (lambda *s: np.round(rng.uniform(-scale, scale, s), 2))
    u = draw(n, 2).astype(dtype) if unary else n
    return u, edges, draw(m, 4).astype(dtype)


def all_labellings(n):
    return np.array(list(itertools.product((0, 1), repeat=n)), dtype=np.int8)


def brute_force(unary, edges, pairwise, triples=None, triple_terms=None):
    """(minimum, every labelling, their energies)."""
    n = unary if np.isscalar(unary) else len(unary)
    x = all_labellings(n)
    e = np.asarray(qpbo.energy(unary, edges, pairwise, x, triples, triple_terms), dtype=float)
    return e.min(), x, e


def agrees_with_a_minimiser(labels, x, e):
    """Whether some labelling of least energy has every given label."""
    fixed = labels >= 0
    best = e.min()
    consistent = (x[:, fixed] == labels[fixed]).all(axis=1)
    return np.isclose(e[consistent].min(initial=np.inf), best)


@pytest.fixture
def rng():
    return np.random.default_rng(20261224)
