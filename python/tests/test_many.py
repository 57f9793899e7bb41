"""minimize_many in threads and minimize_batch on a Dask cluster: the same
results as one call at a time, in input order."""

import io
import threading

import numpy as np
import pytest

import qpbo
from conftest import random_energy


def batch(rng, count=12):
    return [random_energy(rng, int(rng.integers(50, 400)), 900, dtype=np.int32) for _ in range(count)]


def same(a, b):
    return (a.labels == b.labels).all() and a.lower_bound == b.lower_bound and a.energy == b.energy


def test_minimize_many_keeps_input_order_and_results(rng, monkeypatch):
    energies = batch(rng)
    alone = [qpbo.minimize(*e, probe=1, improve="zeros", seed=5) for e in energies]
    for workers in (1, 4):
        many = qpbo.minimize_many(energies, workers=workers, probe=1, improve="zeros", seed=5)
        assert all(same(a, b) for a, b in zip(alone, many))
    as_dicts = [dict(unary=u, edges=e, pairwise=p) for u, e, p in energies]
    assert all(same(a, b) for a, b in zip(alone, qpbo.minimize_many(as_dicts, 3, probe=1, improve="zeros", seed=5)))
    # The bar goes to a terminal only, unless asked for.
    err = io.StringIO()
    monkeypatch.setattr("sys.stderr", err)
    qpbo.minimize_many(energies[:3], workers=2)
    assert err.getvalue() == ""
    qpbo.minimize_many(energies[:3], workers=2, progress=True)
    assert "3/3" in err.getvalue()


def test_minimize_many_uses_as_many_threads_as_asked(rng):
    energies = batch(rng, 16)
    for workers in (1, 3):
        threads = set()

        def record(labels):
            threads.add(threading.get_ident())
            return np.zeros(len(labels), dtype=bool)

        qpbo.minimize_many(energies, workers=workers, improve=record)
        assert 1 <= len(threads) <= workers


def test_minimize_many_raises_the_failing_energys_error(rng):
    energies = batch(rng, 5)
    u, e, p = energies[3]
    energies[3] = (u, e + len(u), p)
    with pytest.raises(ValueError, match="no such variable") as info:
        qpbo.minimize_many(energies, workers=3)
    assert "in energy 3 of minimize_many" in info.value.__notes__


def test_minimize_batch_on_a_local_cluster_of_processes(rng):
    distributed = pytest.importorskip("distributed")
    import qpbo.cluster

    energies = batch(rng, 8)
    alone = [qpbo.minimize(*e, probe=1) for e in energies]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster:
        # By address, as against a real scheduler.
        results = qpbo.cluster.minimize_batch(energies, cluster.scheduler_address, probe=1)
        assert all(same(a, b) for a, b in zip(alone, results))
        with distributed.Client(cluster) as client:
            u, e, p = energies[0]
            with pytest.raises(ValueError, match="no such variable"):
                qpbo.cluster.minimize_batch([(u, e + len(u), p)], client)
