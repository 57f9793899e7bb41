"""The step-by-step Solver: vectorised terms, the steps, the text format."""

import numpy as np
import pytest

import qpbo
from conftest import agrees_with_a_minimiser, brute_force, random_energy


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float64])
def test_vectorised_terms_give_the_energy_and_labels_of_minimize(rng, dtype):
    for _ in range(20):
        n = int(rng.integers(2, 10))
        u, e, p = random_energy(rng, n, int(rng.integers(1, 2 * n)), dtype=dtype)
        s = qpbo.Solver(dtype)
        assert s.add_nodes(n) == 0
        s.add_unary(np.arange(n), u)
        ids = s.add_pairwise(e[:, 0], e[:, 1], p)
        assert len(ids) == len(p)
        best, x, energies = brute_force(u, e, p)
        for k in rng.choice(len(x), 5):
            assert s.energy(x[k]) == pytest.approx(energies[k])
        s.solve()
        s.weak_persistencies()
        assert agrees_with_a_minimiser(s.labels(), x, energies)
        assert s.lower_bound() <= best + 1e-9
        s.improve(rng.integers(0, 2, n), seed=3)
        assert (s.labels() >= 0).all()


def test_scalar_index_and_single_term():
    s = qpbo.Solver(np.int64)
    s.add_nodes(2)
    s.add_unary(0, [0, 5])
    s.add_unary(1, [3, 0])
    s.add_pairwise(0, 1, [0, 1, 1, 0])
    s.solve()
    assert s.labels().tolist() == [0, 1] and s.lower_bound() == 1


def test_int32_sums_beyond_32_bits_are_exact():
    # Each term fits int32 with room to spare; their sum over 3000 variables
    # does not, in either direction.
    n, big = 3000, 10 ** 6
    for sign in (1, -1):
        u = np.tile([sign * 2 * big, sign * big], (n, 1)).astype(np.int32)
        s = qpbo.Solver(np.int32)
        s.add_nodes(n)
        s.add_unary(np.arange(n), u)
        assert s.energy(np.zeros(n)) == sign * 2 * big * n
        s.solve()
        assert s.lower_bound() == min(sign * big * n, sign * 2 * big * n)
        r = qpbo.minimize(u, np.zeros((0, 2), np.int32), np.zeros((0, 4), np.int32), wide=False)
        assert r.instance == "int32" and r.lower_bound == r.energy == s.lower_bound()


@pytest.mark.parametrize("n, k, fits", [(40, 58, False), (3, 56, True)])
def test_int64_sums_beyond_64_bits(n, k, fits):
    # Every variable far inside the energy bound; 40 of them add up beyond
    # int64 (40 * 2^58 wraps to -6 * 2^60), 3 do not. The energy is summed
    # exactly; the solver's 64-bit sums are refused rather than wrapped.
    u = np.tile([2 ** k + 1, 2 ** k], (n, 1)).astype(np.int64)
    e, p = np.zeros((0, 2), np.int64), np.zeros((0, 4), np.int64)
    assert qpbo.energy(u, e, p, np.ones(n, np.int8)) == n * 2 ** k
    r = qpbo.minimize(u, e, p)
    assert r.labels.tolist() == [1] * n and r.energy == n * 2 ** k
    assert r.lower_bound == (n * 2 ** k if fits else None)
    s = qpbo.Solver(np.int64)
    s.add_nodes(n)
    s.add_unary(np.arange(n), u)
    s.solve()
    if fits:
        assert s.lower_bound() == n * 2 ** k and s.energy(np.ones(n)) == n * 2 ** k
    else:
        for step in (s.lower_bound, lambda: s.energy(np.ones(n))):
            with pytest.raises(OverflowError, match=r"not computed \(the terms add up beyond int64\)"):
                step()


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float64])
def test_terms_added_after_from_energy(rng, dtype):
    # The pipeline's terms join the bound and the energy when terms follow.
    n = 6
    u, e, p = random_energy(rng, n, 8, dtype=dtype)
    add = random_energy(rng, n, 4, dtype=dtype)
    s = qpbo.Solver.from_energy(qpbo._checks.Energy(u, e, p))
    s.add_unary(np.arange(n), add[0])
    s.add_pairwise(add[1][:, 0], add[1][:, 1], add[2])
    s.solve()
    both = (u + add[0], np.vstack([e, add[1]]), np.vstack([p, add[2]]))
    best, x, energies = brute_force(*both)
    assert agrees_with_a_minimiser(s.labels(), x, energies)
    assert s.energy(x[0]) == pytest.approx(energies[0])
    if dtype == np.int32:
        # Within the bound alone, past it with the pipeline's terms at variable 0.
        big = np.array([[0, 2 ** 27], [0, 0]], np.int32)
        s = qpbo.Solver.from_energy(qpbo._checks.Energy(big, [[0, 1]], np.zeros((1, 4), np.int32)))
        s.add_unary([0], [[0, 2 ** 27]])
        with pytest.raises(qpbo.EnergyTooLarge, match=r"at variable 0"):
            s.solve()


@pytest.mark.parametrize("call, kind, words", [
    (lambda s: s.add_unary([0, 5], np.zeros((2, 2), np.int32)), ValueError, r"i\[1\] = 5: no such variable"),
    (lambda s: s.add_pairwise([0], [0], np.zeros((1, 4), np.int32)), ValueError, r"i\[0\] = j\[0\]"),
    (lambda s: s.add_pairwise([0, 1], [1], np.zeros((2, 4), np.int32)), ValueError, r"j: expected one index"),
    (lambda s: s.add_unary([0], np.zeros((1, 3), np.int32)), ValueError, r"E: expected shape \(n, 2\)"),
    (lambda s: s.add_unary([0], [[0.5, 1]]), TypeError, r"E: dtype float64 does not convert to int32"),
    (lambda s: s.add_nodes(-1), ValueError, r"count"),
    (lambda s: s.probe(0), ValueError, r"passes"),
    (lambda s: s.energy([0, 1]), ValueError, r"labels: expected shape \(3,\)"),
    (lambda s: s.improve([1, 1]), ValueError, r"proposal: expected shape \(3,\)"),
    (lambda s: qpbo.Solver(np.float32), TypeError, r"float32 is not supported"),
    (lambda s: s.add_unary([0], [[0, 2 ** 28]]) or s.solve(), OverflowError, r"too large .* at variable 0"),
    # Within the bound for the solve, past it with probing's hard capacity.
    (lambda s: (s.add_pairwise([0], [2], [[0, 2 ** 28 - 2 ** 19, 0, 0]]), s.solve(), s.probe(1)), OverflowError,
     r"at variable 0"),
])
def test_bad_calls_raise(call, kind, words):
    s = qpbo.Solver(np.int32)
    s.add_nodes(3)
    with pytest.raises(kind, match=words):
        call(s)


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float64])
def test_text_format_round_trip(rng, tmp_path, dtype):
    u, e, p = random_energy(rng, 12, 30, dtype=dtype)
    s = qpbo.Solver(dtype)
    s.add_nodes(12)
    s.add_unary(np.arange(12), u)
    s.add_pairwise(e[:, 0], e[:, 1], p)
    path = tmp_path / "energy.txt"
    s.write(path)
    back = qpbo.Solver.read(path)
    assert back.dtype == np.dtype(dtype)
    # The format keeps the graph, not the constant: energies agree up to one.
    shift = [back.energy(row) - s.energy(row) for row in rng.integers(0, 2, (10, 12))]
    assert np.allclose(shift, shift[0], atol=1e-5)
    s.solve()
    back.solve()
    assert (back.labels() == s.labels()).all()
    (tmp_path / "bad.txt").write_text("nodes=2\nedges=1\nlabels=2\ntype=int32\n\nn 0 1 2\ne 0 7 1 2 3 4\n")
    with pytest.raises(ValueError):
        qpbo.Solver.read(tmp_path / "bad.txt")
    with pytest.raises(FileNotFoundError):
        qpbo.Solver.read(tmp_path / "missing.txt")


def test_probe_contracts_and_then_labels_come_through_the_mapping(rng):
    u, e, p = random_energy(rng, 40, 100)
    s = qpbo.Solver.from_energy(qpbo._checks.Energy(u, e, p), probing=True)
    s.solve()
    s.weak_persistencies()
    before = s.labels()
    open_after = s.probe(2)
    after = s.labels()
    assert open_after == (after < 0).sum() <= (before < 0).sum()
    assert (after[before >= 0] == before[before >= 0]).all()
    for step in (lambda: s.energy(np.zeros(s._s.node_count(), np.int8)), s.solve, s.probe,
                 lambda: s.add_pairwise([0], [1], [[0, 1, 1, 0]])):
        with pytest.raises(RuntimeError, match="contracted by probing"):
            step()
    s.improve(seed=1)
    assert (s.labels() >= 0).all()


def test_version_is_the_projects():
    import pathlib
    import re
    header = pathlib.Path(__file__).resolve().parents[2] / "solver" / "version.h"
    want = re.search(r'QPBO_VERSION_STRING "([^"]+)"', header.read_text()).group(1)
    assert qpbo.__version__ == want
