"""Minimisation of energies of binary variables by roof duality.

    import qpbo
    r = qpbo.minimize(unary, edges, pairwise)      # numpy arrays, 0-based
    r.labels, r.energy, r.lower_bound

minimize and Solver take int32, int64 or float64 energies (the dtype picks
the solver's number type). grid_edges, energy, fuse and fusion_minimize help
to model image energies, including multi-label ones by fusion moves;
minimize_many solves many energies in threads, qpbo.cluster on a Dask
cluster.
"""

from ._qpbo import __version__
from ._core import EnergyTooLarge, Result, Solver, energy, minimize, minimize_many
from .multilabel import FusionResult, fuse, fusion_minimize, grid_edges, label_energy

__all__ = [
    "__version__",
    "EnergyTooLarge", "Result", "Solver", "energy", "minimize", "minimize_many",
    "FusionResult", "fuse", "fusion_minimize", "grid_edges", "label_energy",
]
