"""Batches of energies on a Dask distributed cluster.

    import qpbo.cluster
    results = qpbo.cluster.minimize_batch(energies, "tcp://scheduler:8786", probe=1)

`scheduler` is a scheduler's address, a distributed.Client, or None for the
client already current. Each energy is one task; results come back in input
order. Needs python3-distributed.
"""

from ._core import _call


def _solve(terms, options):
    return _call(terms, options)


def minimize_batch(energies, scheduler=None, **options):
    """minimize on every energy (tuples or dicts as for minimize_many) on
    the cluster; returns the Results in input order. A failing energy
    raises its exception here."""
    import distributed

    if isinstance(scheduler, distributed.Client):
        return _run(scheduler, energies, options)
    if scheduler is None:
        return _run(distributed.get_client(), energies, options)
    with distributed.Client(scheduler) as client:
        return _run(client, energies, options)


def _run(client, energies, options):
    futures = [client.submit(_solve, terms, options, pure=False) for terms in energies]
    return client.gather(futures)
