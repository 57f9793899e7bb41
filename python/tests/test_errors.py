"""Bad input ends in a Python exception that names the argument and the
position; nothing crashes and no input is written."""

import numpy as np
import pytest

import qpbo

U = np.zeros((3, 2), dtype=np.int32)
E = np.array([[0, 1], [1, 2]])
P = np.ones((2, 4), dtype=np.int32)
T = np.array([[0, 1, 2]])
TE = np.ones((1, 8), dtype=np.int32)

CASES = [
    # (keyword arguments replaced, exception, words of the message)
    (dict(edges=[[0, 1], [1, 3]]), ValueError, r"edges\[1, 1\] = 3: no such variable \(there are 3\)"),
    (dict(edges=[[0, 1], [-1, 2]]), ValueError, r"edges\[1, 0\] = -1: .*0-based"),
    (dict(edges=[[0, 1], [2, 2]]), ValueError, r"edges\[1, 1\] = 2: .*distinct"),
    (dict(edges=[[0, 1, 0], [1, 2, 2]]), ValueError, r"edges\[1, 2\] = 2: no such row of pairwise"),
    (dict(edges=[[0.0, 1.0], [1.0, 2.0]]), TypeError, r"edges: expected integer indices"),
    (dict(edges=[[0, 1, 2, 3], [1, 2, 0, 0]]), ValueError, r"edges: expected shape"),
    (dict(edges=[[0, 1]]), ValueError, r"edges has 1 rows and pairwise 2"),
    (dict(edges=np.array([[0, 1], [2 ** 63, 2]], dtype=np.uint64)), ValueError, r"edges\[1, 0\]"),
    (dict(pairwise=np.ones((2, 3), np.int32)), ValueError, r"pairwise: expected shape \(n, 4\)"),
    (dict(pairwise=np.ones((2, 4), np.float32)), TypeError, r"pairwise has dtype float32 but unary has int32"),
    (dict(unary=U.astype(np.float32), pairwise=P.astype(np.float32)), TypeError, r"float32 is not supported"),
    (dict(unary=U.astype(float), pairwise=P.astype(float) * np.array([1, np.nan, 1, 1])), ValueError,
     r"pairwise\[0, 1\] is nan: energies must be finite"),
    (dict(unary=U.astype(float) + [0, np.inf], pairwise=P.astype(float)), ValueError, r"unary\[0, 1\] is inf"),
    (dict(unary=np.zeros((3, 3), np.int32)), ValueError, r"unary: expected shape \(n, 2\)"),
    (dict(unary=-1), ValueError, r"unary: expected an integer >= 0"),
    (dict(unary=[[0, 2 ** 40], [0, 0], [0, 0]]), OverflowError, r"unary\[0, 1\] = 1099511627776 does not fit int32"),
    (dict(unary="abc"), TypeError, r"unary"),
    (dict(pairwise=P * 2 ** 29, wide=False), OverflowError, r"too large"),
    (dict(probe=-1), ValueError, r"probe: expected an integer >= 0"),
    (dict(probe=1.5), TypeError, r"probe: expected an integer"),
    (dict(improve="ones"), ValueError, r"improve: expected 'zeros'"),
    (dict(improve=[0, 1]), ValueError, r"improve: expected shape \(3,\)"),
    (dict(improve=[0, 2, 1]), ValueError, r"improve\[1\] = 2: labels are 0 or 1"),
    (dict(seed=-3), ValueError, r"seed"),
    (dict(time_limit=-1), ValueError, r"time_limit"),
    (dict(time_limit="soon"), TypeError, r"time_limit"),
    (dict(triples=T), TypeError, r"triples and triple_terms: give both or neither"),
    (dict(triples=[[0, 1, 3]], triple_terms=TE), ValueError, r"triples\[0, 2\] = 3: no such variable"),
    (dict(triples=[[0, 1, 1]], triple_terms=TE), ValueError, r"triples\[0, 2\] = 1: .*distinct"),
    (dict(triples=[[0, 1, 2, 1]], triple_terms=TE), ValueError, r"triples\[0, 3\] = 1: no such row of triple_terms"),
    (dict(triples=T, triple_terms=np.ones((1, 7), np.int32)), ValueError, r"triple_terms: expected shape"),
]


def call(**changes):
    args = dict(unary=U, edges=E, pairwise=P)
    args.update(changes)
    return qpbo.minimize(**args)


@pytest.mark.parametrize("changes, kind, words", CASES)
def test_bad_input_names_the_argument_and_position(changes, kind, words):
    with pytest.raises(kind, match=words):
        call(**changes)


def malformed(rng):
    """A random call: a valid energy with some of its parts spoiled."""
    n = int(rng.integers(0, 6))
    m = int(rng.integers(0, 6))
    dtype = rng.choice([np.int32, np.int64, np.float64] * 4 + [np.float32, np.int8, np.uint32, bool])
    unary = rng.integers(-5, 6, (n, 2)).astype(dtype)
    low, high = (0, n) if n and rng.random() < 0.8 else (-1, n + 2)
    edges = rng.integers(low, high, (m, int(rng.choice([2, 3, 2, 1])))).astype(rng.choice([np.int64, np.int32, np.int64, float]))
    pairwise = rng.integers(-5, 6, (max(0, m + int(rng.integers(-1, 2)) * (rng.random() < 0.2)), 4)).astype(dtype)
    args = dict(unary=unary, edges=edges, pairwise=pairwise)
    if rng.random() < 0.3:
        t = int(rng.integers(0, 4))
        args["triples"] = rng.integers(-1, n + 1, (t, int(rng.choice([3, 4, 2])))).astype(np.int64)
        args["triple_terms"] = rng.integers(-9, 9, (t, 8)).astype(dtype)
    spoil = rng.random()
    if spoil < 0.1 and pairwise.size and dtype == np.float64:
        pairwise.flat[rng.integers(pairwise.size)] = rng.choice([np.nan, np.inf, -np.inf])
    elif spoil < 0.2:
        args["unary"] = int(rng.integers(-2, 8))
    elif spoil < 0.3:
        args["unary"] = unary.astype(np.int64)
        args["pairwise"] = pairwise.astype(np.int64) * 2 ** 59
    elif spoil < 0.4:
        args["probe"] = rng.choice([0, 1, 3, -1])
    elif spoil < 0.5:
        args["improve"] = rng.choice(["zeros", "x", None, lambda x: x[:1], lambda x: np.zeros_like(x)], 1)[0]
    elif spoil < 0.55:
        args["edges"] = edges.T
    elif spoil < 0.6:
        args["unary"] = unary[:, :1]
    return args


def test_random_malformed_calls_end_in_a_result_or_an_exception():
    rng = np.random.default_rng(15)
    outcomes = {}
    for _ in range(3000):
        args = malformed(rng)
        before = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray)}
        try:
            r = qpbo.minimize(**args)
            assert r.labels.dtype == np.int8 and r.labels.shape == (qpbo._checks.Energy(
                args["unary"], args["edges"], args["pairwise"]).n,)
            outcome = "result"
        except (ValueError, TypeError, OverflowError, MemoryError) as e:
            assert str(e)
            outcome = next(k.__name__ for k in (ValueError, TypeError, OverflowError, MemoryError)
                           if isinstance(e, k))
        for k, v in before.items():
            assert np.array_equal(v, args[k], equal_nan=v.dtype.kind == "f")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    # The draw reaches both ends: results and each kind of refusal.
    assert outcomes.get("result", 0) > 200 and outcomes.get("ValueError", 0) > 300
    assert outcomes.get("TypeError", 0) > 100 and outcomes.get("OverflowError", 0) > 10


def test_exhausted_memory_is_a_memory_error_and_leaks_nothing():
    from qpbo import _qpbo

    rng = np.random.default_rng(3)
    n = 300
    edges = np.array([rng.choice(n, 2, replace=False) for _ in range(900)])
    pairwise = rng.integers(-9, 10, (900, 4)).astype(np.int32)
    unary = rng.integers(-9, 10, (n, 2)).astype(np.int32)
    triples, terms = np.array([[0, 1, 2], [3, 4, 5]]), rng.integers(-9, 10, (2, 8)).astype(np.int32)
    outcomes = set()
    baseline = _qpbo._live_blocks()
    for k in range(0, 400, 3):
        _qpbo._allocation_failure_after(k)
        try:
            qpbo.minimize(unary, edges, pairwise, triples, terms, probe=2, improve="zeros", seed=1)
            outcomes.add("result")
        except MemoryError:
            outcomes.add("MemoryError")
        finally:
            _qpbo._allocation_failure_reset()
        assert _qpbo._live_blocks() == baseline
    assert outcomes == {"result", "MemoryError"}
