"""grid_edges, label_energy, fuse and fusion_minimize against direct
computations."""

import itertools

import numpy as np
import pytest

import qpbo


@pytest.mark.parametrize("shape, connectivity, count", [
    ((3, 4), 4, 17), ((3, 4), 8, 29), ((1, 5), 4, 4), ((2, 2, 2), 6, 12), ((3, 3, 3), 26, 158), ((0, 4), 4, 0),
])
def test_grid_edges_join_exactly_the_neighbours(shape, connectivity, count):
    edges = qpbo.grid_edges(shape, connectivity)
    assert edges.shape == (count, 2) and edges.dtype == np.int64
    reach = {4: 1, 8: 2, 6: 1, 18: 2, 26: 3}[connectivity]
    cells = list(itertools.product(*map(range, shape)))
    expected = {frozenset((np.ravel_multi_index(a, shape), np.ravel_multi_index(b, shape)))
                for a, b in itertools.combinations(cells, 2)
                if max(abs(p - q) for p, q in zip(a, b)) == 1 and sum(abs(p - q) for p, q in zip(a, b)) <= reach}
    assert {frozenset(e) for e in edges.tolist()} == expected


def test_grid_edges_with_offsets_and_bad_arguments():
    assert qpbo.grid_edges((1, 4), offsets=[(0, 2)]).tolist() == [[0, 2], [1, 3]]
    with pytest.raises(ValueError, match=r"offsets\[0\]"):
        qpbo.grid_edges((3, 3), offsets=[(0, 0)])
    with pytest.raises(ValueError, match="connectivity"):
        qpbo.grid_edges((3, 3), 6)
    with pytest.raises(ValueError, match="shape"):
        qpbo.grid_edges((3,))


def model(rng, n, L, metric):
    data = rng.integers(0, 20, (n, L))
    a = np.arange(L)
    cost = np.minimum((a[:, None] - a[None, :]) ** 2, 9) if metric else rng.integers(0, 12, (L, L))
    edges = np.array([rng.choice(n, 2, replace=False) for _ in range(2 * n)])
    return data, edges, cost, rng.integers(1, 4, len(edges))


def test_label_energy_is_the_sum_of_its_terms(rng):
    data, edges, cost, w = model(rng, 7, 4, False)
    x = rng.integers(0, 4, (5, 7))
    direct = [data[np.arange(7), r].sum() + sum(wk * cost[r[i], r[j]] for (i, j), wk in zip(edges, w)) for r in x]
    assert qpbo.label_energy(data, edges, cost, x, w).tolist() == direct
    assert qpbo.label_energy(data, edges, cost, x[0], w) == direct[0]
    with pytest.raises(ValueError, match=r"labels\[0\]\[2\] = 9: labels are 0 to 3"):
        qpbo.label_energy(data, edges, cost, np.array([[0, 0, 9, 0, 0, 0, 0]]), w)
    with pytest.raises(ValueError, match=r"cost: expected shape \(4, 4\)"):
        qpbo.label_energy(data, edges, cost[:3], x)


@pytest.mark.parametrize("metric", [True, False])
def test_fuse_is_never_above_either_labelling(rng, metric):
    for _ in range(30):
        n, L = int(rng.integers(2, 9)), 4
        data, edges, cost, w = model(rng, n, L, metric)
        x0, x1 = rng.integers(0, L, n), rng.integers(0, L, n)
        x, taken = qpbo.fuse(data, edges, cost, x0, x1, w)
        assert (x == np.where(taken, x1, x0)).all()
        e = qpbo.label_energy(data, edges, cost, np.stack([x, x0, x1]), w)
        assert e[0] <= min(e[1], e[2])
        choices = np.array([np.where(np.array(b, bool), x1, x0) for b in itertools.product((0, 1), repeat=n)])
        best = qpbo.label_energy(data, edges, cost, choices, w).min()
        assert e[0] >= best


@pytest.mark.parametrize("proposals", ["expansion", "given"])
def test_fusion_minimize_never_rises_and_reaches_the_optimum_of_tiny_problems(rng, proposals):
    hits = 0
    for _ in range(15):
        n, L = 5, 3
        data, edges, cost, w = model(rng, n, L, True)
        given = None if proposals == "expansion" else [rng.integers(0, L, n) for _ in range(6)]
        r = qpbo.fusion_minimize(data, edges, cost, w, proposals=given, seed=1)
        assert all(b <= a for a, b in zip(r.energies, r.energies[1:]))
        assert r.energies[-1] == qpbo.label_energy(data, edges, cost, r.labels, w)
        every = np.array(list(itertools.product(range(L), repeat=n)))
        best = qpbo.label_energy(data, edges, cost, every, w).min()
        assert r.energies[-1] >= best
        hits += r.energies[-1] == best
    if proposals == "expansion":
        assert hits >= 10  # expansion's local minima are usually global on such tiny problems
