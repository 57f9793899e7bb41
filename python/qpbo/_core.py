"""minimize, Solver, energy and minimize_many over the extension's instances."""

import concurrent.futures
import os
import sys
import time

import numpy as np

from . import _checks
from . import _qpbo

EnergyTooLarge = _qpbo.EnergyTooLarge

_INSTANCES = {
    np.dtype(np.int32): _qpbo.Solver_int32,
    np.dtype(np.int64): _qpbo.Solver_int64,
    np.dtype(np.float64): _qpbo.Solver_float64,
}


def _half(twice, dtype):
    """A value the solver gives doubled, exactly where it can be."""
    if np.dtype(dtype).kind == "f":
        return float(twice) / 2
    twice = int(twice)
    return twice // 2 if twice % 2 == 0 else twice / 2


class Result:
    """What minimize found.

    labels: int8 array, 0 or 1 per variable, -1 for a variable left open.
    energy: the energy of labels (exact for integer energies), or None while
        some variable is open; computed when first read.
    lower_bound: roof duality's lower bound on the minimum energy, or None
        for an int64 energy whose terms add up beyond int64 (the solver's
        64-bit sums would wrap).
    open_after_solve, open_after_probe, open_after_improve: open variables
        after each step (a step not run repeats the count before it).
    times: seconds per step ('build', 'solve', 'probe', 'improve', 'total').
    instance: the solver's number type ('int32', 'int64' or 'float64').
    cut_short: whether the time limit stopped probing or the move early.
    """

    def __init__(self, labels, energy_terms, lower_bound, open_after_solve, open_after_probe, open_after_improve,
                 times, instance, cut_short=False):
        self.labels = labels
        self._terms = energy_terms  # the checked Energy until the energy is read
        self._energy = None
        self.lower_bound = lower_bound
        self.open_after_solve = open_after_solve
        self.open_after_probe = open_after_probe
        self.open_after_improve = open_after_improve
        self.times = times
        self.instance = instance
        self.cut_short = cut_short

    @property
    def energy(self):
        if self._terms is not None:
            e, self._terms = self._terms, None
            if (self.labels >= 0).all():
                self._energy = energy(e.unary if e.unary is not None else e.n, e.edges, e.pairwise, self.labels,
                                      e.triples, e.triple_terms)
        return self._energy

    def __getstate__(self):
        self.energy  # noqa: B018 - computed before the terms are dropped
        return {k: v for k, v in self.__dict__.items()}

    def __repr__(self):
        return (f"Result(labels={self.labels!r}, energy={self.energy!r}, lower_bound={self.lower_bound!r}, "
                f"open_after_solve={self.open_after_solve}, open_after_probe={self.open_after_probe}, "
                f"open_after_improve={self.open_after_improve}, instance={self.instance!r}, "
                f"cut_short={self.cut_short})")


class Solver:
    """The solver over one number type (dtype int32, int64 or float64),
    driven step by step.

    Variables are 0-based. add_unary and add_pairwise take arrays of terms at
    once; terms on the same pair are kept as given here (use minimize to have
    them summed into one edge). Before each step the energy bound is checked
    on the terms given (EnergyTooLarge when they do not fit the instance).
    """

    def __init__(self, dtype=np.int32, nodes=0, edges=0, *, _instance=None):
        if _instance is not None:
            self._s = _instance
            self.dtype = np.dtype(dtype)
            self.cut_short = False
            return
        self.dtype = np.dtype(dtype)
        self.cut_short = False
        if self.dtype not in _INSTANCES:
            raise TypeError(f"dtype: {self.dtype} is not supported; use int32, int64 or float64")
        self._s = _INSTANCES[self.dtype](_checks.count(nodes, "nodes"), _checks.count(edges, "edges"))

    @classmethod
    def from_energy(cls, energy, probing=False, wide=None):
        """A solver holding a checked energy (see minimize for `wide`)."""
        dt = energy.dtype
        args = (energy.n, energy.unary, energy.edges, energy.pairwise, energy.triples, energy.triple_terms,
                bool(probing))
        if dt == np.int32 and wide:
            return cls(np.int64, _instance=_qpbo.Solver_int64.from_int32_energy(*args))
        try:
            return cls(dt, _instance=_INSTANCES[dt].from_energy(*args))
        except EnergyTooLarge:
            if dt != np.int32 or wide is False:
                raise
        return cls(np.int64, _instance=_qpbo.Solver_int64.from_int32_energy(*args))

    @property
    def instance(self):
        return self.dtype.name

    def add_nodes(self, count):
        """Adds `count` variables; returns the index of the first."""
        return self._s.add_nodes(_checks.count(count, "count"))

    def _terms(self, value, name, cols):
        a = _checks.energies(np.atleast_2d(_checks.as_array(value, name)), name, cols, self.dtype)
        return a

    def _index(self, value, name, rows):
        a = _checks.as_array(value, name)
        if a.ndim == 0:
            a = np.full(rows, a)
        return _checks.indices(a.reshape(-1, 1), name, (1,)).reshape(-1)

    def add_unary(self, i, E):
        """Adds unary terms: E[k] = (E0, E1) to variable i[k]."""
        E = self._terms(E, "E", 2)
        self._s.add_unary(self._index(i, "i", E.shape[0]), E)

    def add_pairwise(self, i, j, E):
        """Adds pairwise terms E[k] = (E00, E01, E10, E11) on (i[k], j[k]);
        returns their edge ids."""
        E = self._terms(E, "E", 4)
        return self._s.add_pairwise(self._index(i, "i", E.shape[0]), self._index(j, "j", E.shape[0]), E)

    def solve(self):
        self._s.solve()

    def weak_persistencies(self):
        self._s.weak_persistencies()

    def probe(self, passes=1, seed=None, time_limit=None):
        """Probing as the MATLAB module does it, in index order or, with a
        seed > 0, in an order drawn from it; returns how many variables
        remain open. A time limit (seconds) stops it early, keeping what it
        proved (then cut_short is True). The graph is contracted: energy()
        is no longer available."""
        limit = _checks.time_limit(time_limit)
        self.cut_short = self._s.probe(_checks.count(passes, "passes", 1), _checks.seed(seed),
                                       -1.0 if limit is None else limit)
        return int((self._s.labels() < 0).sum())

    def improve(self, proposal=None, seed=None, time_limit=None):
        """The improvement move over the open variables, seeded with
        `proposal` (0/1 per variable; zeros when None). It keeps the proven
        labels and ends no higher than its seed; a seed makes its random
        order reproducible. A time limit (seconds) stops it between rounds,
        the variables not reached keeping their seed (cut_short is then True)."""
        if proposal is not None:
            proposal = _checks.labelling(proposal, "proposal", self._s.reported())
        limit = _checks.time_limit(time_limit)
        self.cut_short = self._s.improve(proposal, _checks.seed(seed), -1.0 if limit is None else limit)

    def labels(self):
        return self._s.labels()

    def lower_bound(self):
        """Roof duality's lower bound of the energy in the graph; OverflowError
        for an int64 energy whose terms add up beyond int64."""
        return _half(self._s.twice_lower_bound(), self.dtype)

    def energy(self, labels):
        """The energy of a labelling, from the graph; OverflowError as for
        lower_bound (the function qpbo.energy sums such energies exactly)."""
        x = _checks.labelling(labels, "labels", self._s.node_count())
        return _half(self._s.twice_energy(x.astype(np.int8)), self.dtype)

    def write(self, path, format=0):
        """Writes the graph in the solver's text format (the graph's terms:
        the energy's constant is not kept)."""
        self._s.write(os.fspath(path), _checks.count(format, "format"))

    @classmethod
    def read(cls, path):
        """A solver holding the graph of a text file; its type line picks
        the instance."""
        path = os.fspath(path)
        dtype = None
        with open(path, "rb") as f:
            for line in f.read(4096).decode("ascii", "replace").splitlines():
                if line.startswith("type="):
                    dtype = {"int32": np.int32, "int64": np.int64, "double": np.float64}.get(line[5:].strip())
                    if dtype is None:
                        raise TypeError(f"{path}: type {line[5:].strip()} is not supported")
        if dtype is None:
            raise ValueError(f"{path}: wrong format (no type line)")
        return cls(dtype, _instance=_INSTANCES[np.dtype(dtype)].read(path))


def energy(unary, edges, pairwise, labels, triples=None, triple_terms=None):
    """Energies of one labelling (shape (n,)) or of many (shape (b, n)),
    exactly for the integer dtypes."""
    e = _checks.Energy(unary, edges, pairwise, triples, triple_terms)
    x = _checks.as_array(labels, "labels")
    single = x.ndim == 1
    x = np.atleast_2d(x)
    if x.ndim != 2 or x.shape[1] != e.n:
        raise ValueError(f"labels: expected shape ({e.n},) or (b, {e.n}), got {np.shape(labels)}")
    if x.dtype.kind not in "biu" or ((x != 0) & (x != 1)).any():
        raise ValueError("labels: expected labels 0 and 1")
    x = x.astype(np.intp)
    acc = np.float64 if e.dtype.kind == "f" else np.int64
    if acc is np.int64 and _magnitude(e) >= 2.0**62:
        acc = object  # Python's integers: int64 entries can add up beyond 64 bits
    total = np.zeros(x.shape[0], dtype=acc)
    if e.unary is not None:
        total += np.where(x == 1, e.unary[:, 1], e.unary[:, 0]).astype(acc).sum(1)
    if e.edges.shape[0]:
        rows = e.edges[:, 2] if e.edges.shape[1] == 3 else np.arange(e.edges.shape[0])
        code = 2 * x[:, e.edges[:, 0]] + x[:, e.edges[:, 1]]
        total += e.pairwise[rows[None, :], code].astype(acc).sum(1)
    if e.triples is not None and e.triples.shape[0]:
        rows = e.triples[:, 3] if e.triples.shape[1] == 4 else np.arange(e.triples.shape[0])
        code = 4 * x[:, e.triples[:, 0]] + 2 * x[:, e.triples[:, 1]] + x[:, e.triples[:, 2]]
        total += e.triple_terms[rows[None, :], code].astype(acc).sum(1)
    out = total.astype(float) if acc is np.float64 else [int(t) for t in total]
    return out[0] if single else np.asarray(out)


def _magnitude(e):
    """The sum of |entries| over every term, in double (a row of energies
    that several terms share counts for each)."""
    def per_term(terms, index, width):
        if terms is None or index is None or not index.shape[0]:
            return 0.0
        rows = np.abs(terms.astype(np.float64)).sum(1)
        return float(rows[index[:, width]].sum() if index.shape[1] > width else rows[:index.shape[0]].sum())
    unary = 0.0 if e.unary is None else float(np.abs(e.unary.astype(np.float64)).sum())
    return unary + per_term(e.pairwise, e.edges, 2) + per_term(e.triple_terms, e.triples, 3)


def _dropped_constant(e):
    """What the graph leaves out of the energy: a triple term without a cubic
    part becomes pairwise terms less its E000 (frontend/triple_reduction.h).
    Its Delta is formed as there, sums left to right in the solver's type."""
    if e.triples is None or not e.triples.shape[0]:
        return 0
    rows = e.triples[:, 3] if e.triples.shape[1] == 4 else np.arange(e.triples.shape[0])
    E = e.triple_terms[rows].astype(np.int64 if e.dtype.kind == "i" else np.float64).T
    delta = (E[0] + E[3] + E[5] + E[6]) - (E[1] + E[2] + E[4] + E[7])
    dropped = E[0][delta == 0].sum()
    return float(dropped) if e.dtype.kind == "f" else int(dropped)


def _improve_argument(improve, n):
    """minimize's `improve` checked: None, a callable, or the move's seed."""
    if improve is None or callable(improve):
        return improve
    if isinstance(improve, str):
        if improve != "zeros":
            raise ValueError(f"improve: expected 'zeros', a labelling or a callable, got {improve!r}")
        return np.zeros(n, dtype=np.uint8)
    return _checks.labelling(improve, "improve", n)


def _improve_proposal(improve, labels):
    """The move's seed: the labelling given, or the callable's."""
    if callable(improve):
        proposed = improve(labels.copy())
        return _checks.labelling(proposed, "improve (the labelling the callable returned)", labels.shape[0])
    return improve


def minimize(unary, edges, pairwise, triples=None, triple_terms=None, probe=0, improve=None, seed=None,
             time_limit=None, wide=None):
    """Minimises an energy of binary variables by roof duality.

    unary: n x 2 array (E(0), E(1) per variable), or the number n of
        variables when there are no unary terms.
    edges: m x 2 array of variable pairs (i, j), 0-based, with pairwise[k]
        the term of edges[k]; or m x 3 with the row of pairwise in column 3,
        so that terms can share rows.
    pairwise: k x 4 array (E00, E01, E10, E11).
    triples, triple_terms: t x 3 (or t x 4 with the row of triple_terms)
        and s x 8 (E000, E001, ..., E111), or None.

    Terms on the same pair are summed into one term. The dtype of the
    energies (int32, int64 or float64) picks the solver's number type;
    energies too large for it raise EnergyTooLarge (an OverflowError), except
    that int32 energies are then solved in int64 (wide=None, the default;
    wide=True always solves them in int64, wide=False never).

    probe: passes of probing (0: none). improve: None, 'zeros', a labelling,
    or a callable that gets the labels (int8, -1 for open) and returns a
    proposal; the move completes the open variables from it, keeps the
    proven labels and ends no higher than the proposal. seed: makes the
    move's random order reproducible (and draws probing's order when > 0).
    time_limit: seconds for probing and the move together; what they proved
    by then is kept, the move's unreached variables keep the proposal, and
    the result says cut_short. Ctrl-C stops probing (and a move with a time
    limit) within about 50 ms and raises KeyboardInterrupt.
    """
    start = time.perf_counter()
    passes = _checks.count(probe, "probe")
    seed = _checks.seed(seed)
    limit = _checks.time_limit(time_limit)
    e = _checks.Energy(unary, edges, pairwise, triples, triple_terms)
    improve = _improve_argument(improve, e.n)
    times = {}
    t = time.perf_counter()
    s = Solver.from_energy(e, probing=passes > 0, wide=wide)
    times["build"] = time.perf_counter() - t

    t = time.perf_counter()
    s.solve()
    s.weak_persistencies()
    times["solve"] = time.perf_counter() - t
    try:
        lower = s.lower_bound() + _dropped_constant(e)
    except OverflowError:  # the terms add up beyond int64
        lower = None
    labels = s.labels()
    open_solve = open_probe = int((labels < 0).sum())

    stop_at = None if limit is None else time.perf_counter() + limit
    left = lambda: None if stop_at is None else max(0.0, stop_at - time.perf_counter())
    cut_short = False
    if passes and open_solve:
        t = time.perf_counter()
        open_probe = s.probe(passes, seed if seed > 0 else None, left())
        cut_short = s.cut_short
        times["probe"] = time.perf_counter() - t
        labels = s.labels()
    open_improve = open_probe
    if improve is not None and open_probe:
        proposal = _improve_proposal(improve, labels)
        t = time.perf_counter()
        s.improve(proposal, seed if seed >= 0 else None, left())
        cut_short = cut_short or s.cut_short
        times["improve"] = time.perf_counter() - t
        labels = s.labels()
        open_improve = int((labels < 0).sum())
    times["total"] = time.perf_counter() - start
    return Result(labels, e, lower, open_solve, open_probe, open_improve, times, s.instance, cut_short)


def _call(terms, options):
    if isinstance(terms, dict):
        return minimize(**{**options, **terms})
    return minimize(*terms, **options)


def minimize_many(energies, workers=None, progress=None, **options):
    """Solves many energies in threads; returns their Results in input order.

    energies: a sequence of tuples (unary, edges, pairwise[, triples,
    triple_terms]) or of dicts of minimize's keyword arguments. workers:
    threads (default: the machine's cores). progress: a bar on stderr
    (default: only when stderr is a terminal). options: minimize's keyword
    arguments for every energy. An energy that fails raises its exception,
    with a note saying which energy it was.
    """
    energies = list(energies)
    workers = (os.cpu_count() or 1) if workers is None else _checks.count(workers, "workers", 1)
    show = sys.stderr.isatty() if progress is None else bool(progress)
    results = [None] * len(energies)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(_call, terms, options): k for k, terms in enumerate(energies)}
        done = 0
        try:
            for f in concurrent.futures.as_completed(futures):
                k = futures[f]
                try:
                    results[k] = f.result()
                except Exception as exc:
                    exc.add_note(f"in energy {k} of minimize_many")
                    raise
                done += 1
                if show:
                    _bar(done, len(energies))
        finally:
            for f in futures:
                f.cancel()
            if show:
                sys.stderr.write("\n")
    return results


def _bar(done, total, width=30):
    filled = width * done // max(total, 1)
    sys.stderr.write(f"\rqpbo [{'#' * filled}{'.' * (width - filled)}] {done}/{total}")
    sys.stderr.flush()
