"""minimize against independent oracles: brute force, an LP relaxation, and
its own guarantees (the move never ends above its seed)."""

import os
import signal
import threading
import time

import numpy as np
import pytest
import scipy.optimize
import scipy.sparse

import qpbo
from conftest import agrees_with_a_minimiser, brute_force, random_energy

INSTANCES = [np.int32, np.int64, np.float64]


@pytest.mark.parametrize("dtype", INSTANCES)
@pytest.mark.parametrize("probe", [0, 2])
def test_labels_agree_with_brute_force(rng, dtype, probe):
    for _ in range(40):
        n = int(rng.integers(2, 11))
        u, e, p = random_energy(rng, n, int(rng.integers(1, 3 * n)), dtype=dtype, repeats=0.3)
        best, x, energies = brute_force(u, e, p)
        r = qpbo.minimize(u, e, p, probe=probe)
        assert r.instance == np.dtype(dtype).name
        assert agrees_with_a_minimiser(r.labels, x, energies)
        assert r.lower_bound <= best + 1e-9
        if r.open_after_probe == 0:
            assert r.energy == pytest.approx(best)
        full = qpbo.minimize(u, e, p, probe=probe, improve="zeros")
        assert full.open_after_improve == 0
        assert full.energy == pytest.approx(float(qpbo.energy(u, e, p, full.labels)))
        assert (full.labels[r.labels >= 0] == r.labels[r.labels >= 0]).all()


def linearised_lp(n, unary, edges, pairwise, integer=False, fixed=None):
    """Optimum of the standard linearisation: x_i in [0, 1], one y per
    unordered pair with y <= x_i, y <= x_j, y >= x_i + x_j - 1; terms on a
    pair summed into its coefficient of y."""
    const = float(unary[:, 0].sum())
    c = np.zeros(n)
    c += unary[:, 1] - unary[:, 0]
    pair_index = {}
    cy = []
    for (i, j), (e00, e01, e10, e11) in zip(edges.tolist(), pairwise.tolist()):
        const += e00
        c[i] += e10 - e00
        c[j] += e01 - e00
        key = (min(i, j), max(i, j))
        if key not in pair_index:
            pair_index[key] = len(cy)
            cy.append(0.0)
        cy[pair_index[key]] += e00 - e01 - e10 + e11
    m = len(cy)
    rows, cols, vals, upper = [], [], [], []
    for (i, j), k in pair_index.items():
        r = len(upper)
        rows += [r, r, r + 1, r + 1, r + 2, r + 2, r + 2]
        cols += [n + k, i, n + k, j, i, j, n + k]
        vals += [1, -1, 1, -1, 1, 1, -1]
        upper += [0, 0, 1]
    A = scipy.sparse.csr_matrix((vals, (rows, cols)), shape=(len(upper), n + m))
    lo, hi = np.zeros(n + m), np.ones(n + m)
    if fixed is not None:
        labelled = fixed >= 0
        lo[:n][labelled] = hi[:n][labelled] = fixed[labelled]
    res = scipy.optimize.milp(np.concatenate([c, cy]), integrality=np.r_[np.full(n, int(integer)), np.zeros(m)],
                              bounds=scipy.optimize.Bounds(lo, hi),
                              constraints=scipy.optimize.LinearConstraint(A, -np.inf, upper) if m else ())
    assert res.success
    return const + res.fun


@pytest.mark.parametrize("family", [
    dict(repeats=0.0, dtype=np.int32),
    dict(repeats=0.4, dtype=np.int32),
    dict(repeats=0.8, dtype=np.int64, scale=1000),
    dict(repeats=0.3, dtype=np.float64),
])
def test_lower_bound_is_the_lp_relaxation_and_labels_are_optimal(rng, family):
    for _ in range(12):
        n = int(rng.integers(20, 81))
        u, e, p = random_energy(rng, n, int(rng.integers(n, 3 * n)), **family)
        r = qpbo.minimize(u, e, p)
        assert r.lower_bound == pytest.approx(linearised_lp(n, u, e, p), abs=1e-6)
        best = linearised_lp(n, u, e, p, integer=True)
        assert linearised_lp(n, u, e, p, integer=True, fixed=r.labels) == pytest.approx(best, abs=1e-6)


def test_terms_on_one_pair_are_summed():
    # Two terms on (0, 1) whose sum is the zero energy, as in the finding.
    u = np.zeros((2, 2), dtype=np.int32)
    for edges in ([[0, 1], [0, 1]], [[0, 1], [1, 0]]):
        r = qpbo.minimize(u, np.array(edges), np.array([[0, 0, 0, -1], [0, 0, 0, 1]], dtype=np.int32))
        assert r.labels.tolist() == [0, 0] and r.lower_bound == 0
    # A shared row through the third column of edges is summed too.
    r = qpbo.minimize(u, np.array([[0, 1, 0], [1, 0, 1]]), np.array([[0, 0, 0, -1], [0, 0, 0, 1]], np.int32))
    assert r.labels.tolist() == [0, 0] and r.lower_bound == 0


def open_energy(rng, dtype=np.int32, n=30):
    """A frustrated energy that leaves variables open."""
    u, e, p = random_energy(rng, n, 3 * n, dtype=dtype)
    p[:, 0] = p[:, 3] = 5
    p[:, 1] = p[:, 2] = -5
    return u // 10 if np.dtype(dtype).kind == "i" else u / 10, e, p


@pytest.mark.parametrize("dtype", INSTANCES)
def test_the_move_never_ends_above_its_seed(rng, dtype):
    for _ in range(30):
        u, e, p = open_energy(rng, dtype)
        plain = qpbo.minimize(u, e, p)
        assert plain.open_after_solve > 0
        proposal = rng.integers(0, 2, len(u)).astype(np.int8)
        seed_labels = np.where(plain.labels >= 0, plain.labels, proposal)
        for improve in (proposal, lambda labels: proposal.astype(bool)):
            r = qpbo.minimize(u, e, p, improve=improve, seed=int(rng.integers(1000)))
            assert r.open_after_improve == 0
            assert r.energy <= qpbo.energy(u, e, p, seed_labels) + 1e-9
            assert (r.labels[plain.labels >= 0] == plain.labels[plain.labels >= 0]).all()


def test_seed_makes_the_move_reproducible(rng):
    u, e, p = open_energy(rng, n=200)
    runs = [qpbo.minimize(u, e, p, improve="zeros", seed=7).labels for _ in range(3)]
    assert all((x == runs[0]).all() for x in runs)


def test_callable_gets_the_labels_and_its_exception_propagates(rng):
    u, e, p = open_energy(rng)
    seen = []

    def proposal(labels):
        seen.append(labels)
        return np.ones(len(labels), dtype=bool)

    r = qpbo.minimize(u, e, p, improve=proposal)
    assert seen[0].dtype == np.int8 and (seen[0] < 0).sum() == r.open_after_solve

    class Mine(Exception):
        pass

    def failing(labels):
        raise Mine("from the callable")

    with pytest.raises(Mine, match="from the callable") as info:
        qpbo.minimize(u, e, p, improve=failing)
    assert info.traceback[-1].name == "failing"
    for bad, kind in [(lambda x: x[:-1], ValueError), (lambda x: "no", TypeError), (lambda x: x + 5, ValueError)]:
        with pytest.raises(kind, match="improve"):
            qpbo.minimize(u, e, p, improve=bad)


def test_int32_energies_are_widened_when_they_need_it():
    big = np.array([[0, 2 ** 28, 2 ** 28, 0]], dtype=np.int32)
    u = np.zeros((2, 2), dtype=np.int32)
    r = qpbo.minimize(u, [[0, 1]], big)
    assert r.instance == "int64" and r.labels.tolist() in ([0, 0], [1, 1])
    assert qpbo.minimize(u, [[0, 1]], big // 2 ** 10).instance == "int32"
    assert qpbo.minimize(u, [[0, 1]], big // 2 ** 10, wide=True).instance == "int64"
    with pytest.raises(qpbo.EnergyTooLarge):
        qpbo.minimize(u, [[0, 1]], big, wide=False)
    with pytest.raises(OverflowError):
        qpbo.minimize(u.astype(np.int64), [[0, 1]], np.array([[0, 2 ** 61, 0, 0]]))


def test_inputs_are_never_written_and_any_layout_is_read(rng):
    u, e, p = open_energy(rng, np.float64)
    expected = qpbo.minimize(u, e, p, probe=1, improve="zeros", seed=3)
    copies = [a.copy() for a in (u, e, p)]
    for a in (u, e, p):
        a.flags.writeable = False
    r = qpbo.minimize(u, e, p, probe=1, improve="zeros", seed=3)
    assert all((a == b).all() for a, b in zip((u, e, p), copies))
    strided = [np.asfortranarray(a) for a in (u, e, p)]
    s = qpbo.minimize(*strided, probe=1, improve="zeros", seed=3)
    assert (r.labels == expected.labels).all() and (s.labels == expected.labels).all()


def random_triples(rng, n, t, dtype):
    triples = np.array([rng.choice(n, 3, replace=False) for _ in range(t)], dtype=np.int64).reshape(-1, 3)
    terms = rng.integers(-10, 11, (t, 8))
    return triples, (terms if np.dtype(dtype).kind == "i" else terms / 4).astype(dtype)


@pytest.mark.parametrize("dtype", INSTANCES)
def test_triple_terms_agree_with_brute_force(rng, dtype):
    for _ in range(40):
        n = int(rng.integers(3, 10))
        u, e, p = random_energy(rng, n, int(rng.integers(0, n)), dtype=dtype, repeats=0.3)
        tr, te = random_triples(rng, n, int(rng.integers(1, 4)), dtype)
        best, x, energies = brute_force(u, e, p, tr, te)
        r = qpbo.minimize(u, e, p, tr, te, probe=int(rng.integers(0, 2)), improve="zeros")
        assert r.labels.shape == (n,) and r.open_after_improve == 0
        assert r.lower_bound <= best + 1e-9
        plain = qpbo.minimize(u, e, p, tr, te)
        assert agrees_with_a_minimiser(plain.labels, x, energies)
        assert r.energy == pytest.approx(float(qpbo.energy(u, e, p, r.labels, tr, te)))
    # A shared row of triple_terms through the fourth column.
    tr4 = np.array([[0, 1, 2, 0], [2, 1, 0, 0]])
    te = np.arange(8, dtype=dtype).reshape(1, 8) - 4
    r = qpbo.minimize(np.zeros((3, 2), dtype), np.zeros((0, 2), int), np.zeros((0, 4), dtype), tr4, te)
    best, x, energies = brute_force(np.zeros((3, 2), dtype), np.zeros((0, 2), int), np.zeros((0, 4), dtype), tr4, te)
    assert agrees_with_a_minimiser(r.labels, x, energies)


def test_a_time_limit_keeps_only_proven_labels(rng):
    u, e, p = open_energy(rng, n=3000)
    full = qpbo.minimize(u, e, p, probe=1, improve="zeros", seed=1)
    cut = qpbo.minimize(u, e, p, probe=1, improve="zeros", seed=1, time_limit=0)
    assert cut.cut_short and not full.cut_short
    # Nothing probed, nothing moved: the open variables keep the proposal.
    plain = qpbo.minimize(u, e, p)
    assert ((cut.labels == plain.labels) | ((plain.labels < 0) & (cut.labels == 0))).all()
    assert cut.open_after_improve == 0


@pytest.mark.parametrize("args, instance, labels", [
    ((0, np.zeros((0, 2), int), np.zeros((0, 4), np.int32)), "int32", []),
    ((2, [], []), "int32", [0, 0]),
    (([[0, 1], [1, 0]], [], []), "int64", [0, 1]),
    (([[0.0, 1.5], [2.0, 0.0]], [[0, 1]], [[0, 1, 1, 0]]), "float64", None),
    ((np.zeros((2, 2), np.int32), [[0, 1]], [[0, -1, -1, 0]]), "int32", None),
])
def test_lists_counts_and_empty_inputs(args, instance, labels):
    r = qpbo.minimize(*args)
    assert r.instance == instance
    best, x, energies = brute_force(*args) if r.labels.size else (0, None, None)
    if labels is not None:
        assert r.labels.tolist() == labels
    if r.labels.size:
        assert r.energy == pytest.approx(best)


def test_ctrl_c_stops_probing_and_leaves_the_next_call_working(rng):
    u, e, p = open_energy(rng, n=20000)  # probing it takes about a minute
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        qpbo.minimize(u, e, p, probe=3)
    timer.join()
    assert time.monotonic() - start < 20
    assert qpbo.minimize(u, e, p).open_after_solve > 0
