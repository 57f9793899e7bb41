"""Argument checks and conversions shared by the package's functions.

Every check names the argument and, for a bad entry, its position. Inputs are
never written: arrays are only read, converted arrays are new ones.
"""

import numbers
import operator

import numpy as np

DTYPES = (np.dtype(np.int32), np.dtype(np.int64), np.dtype(np.float64))
_INT64_MAX = np.iinfo(np.int64).max


def position(index):
    return "[" + ", ".join(str(int(k)) for k in index) + "]"


def count(value, name, minimum=0):
    """A non-negative integer (bool refused)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}")
    value = operator.index(value)
    if value < minimum:
        raise ValueError(f"{name}: expected an integer >= {minimum}, got {value}")
    return value


def as_array(value, name):
    if isinstance(value, np.ndarray):
        return value
    try:
        a = np.asarray(value)
    except (ValueError, TypeError) as e:
        raise TypeError(f"{name}: expected an array, got {type(value).__name__} ({e})") from None
    if a.dtype == object:
        raise TypeError(f"{name}: expected an array of numbers, got {type(value).__name__}")
    return a


def table(value, name, cols):
    """A 2-D array with one of the column counts `cols` (an empty array of
    any shape is taken as no rows)."""
    a = as_array(value, name)
    if a.size == 0 and a.ndim <= 2:
        return a.reshape(0, cols[0])
    if a.ndim != 2 or a.shape[1] not in cols:
        want = " or ".join(f"(n, {c})" for c in cols)
        raise ValueError(f"{name}: expected shape {want}, got {a.shape}")
    return a


def indices(value, name, cols):
    """A C-contiguous int64 table of indices."""
    a = table(value, name, cols)
    if a.size == 0:
        return np.zeros(a.shape, dtype=np.int64)
    if a.dtype.kind not in "iu":
        raise TypeError(f"{name}: expected integer indices, got dtype {a.dtype}")
    if a.dtype == np.uint64 and a.size and a.max() > _INT64_MAX:
        bad = np.argwhere(a > _INT64_MAX)[0]
        raise ValueError(f"{name}{position(bad)} = {a[tuple(bad)]}: no such variable")
    return np.ascontiguousarray(a, dtype=np.int64)


def energy_dtype(arrays, names):
    """The dtype that picks the instance: that of the energy arrays given as
    numpy arrays (they must agree), else numpy's type of the converted values."""
    given = [(n, a.dtype) for n, a in zip(names, arrays) if isinstance(a, np.ndarray)]
    if given:
        dtype = given[0][1]
        for n, d in given[1:]:
            if d != dtype:
                raise TypeError(f"{n} has dtype {d} but {given[0][0]} has {dtype}; the energies must agree")
    else:
        # An empty list says nothing about the type.
        converted = [as_array(a, n) for n, a in zip(names, arrays) if a is not None]
        kinds = [a.dtype for a in converted if a.size]
        dtype = np.result_type(*kinds) if kinds else np.dtype(np.int32)
        if dtype.kind == "b":
            dtype = np.dtype(np.int64)
    if dtype not in DTYPES:
        raise TypeError(f"{given[0][0] if given else names[0]}: dtype {dtype} is not supported; "
                        "use int32, int64 or float64")
    return dtype


def energies(value, name, cols, dtype):
    """A C-contiguous table of energies of `dtype` (finite ones for float64)."""
    a = as_array(value, name)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{name}: expected numbers, got dtype {a.dtype}")
    a = table(a, name, (cols,))
    if a.size == 0:
        return np.zeros(a.shape, dtype=dtype)
    if a.dtype != dtype:
        if a.dtype.kind == "f" and dtype.kind != "f":
            raise TypeError(f"{name}: dtype {a.dtype} does not convert to {dtype} exactly")
        converted = a.astype(dtype)
        if not np.array_equal(converted, a):
            bad = np.argwhere(converted != a)[0]
            raise OverflowError(f"{name}{position(bad)} = {a[tuple(bad)]} does not fit {dtype}")
        a = converted
    if dtype.kind == "f":
        finite = np.isfinite(a)
        if not finite.all():
            bad = np.argwhere(~finite)[0]
            raise ValueError(f"{name}{position(bad)} is {a[tuple(bad)]}: energies must be finite")
    return np.ascontiguousarray(a)


class Energy:
    """An energy of binary variables, checked and in the arrays the extension
    reads: n variables, unary (n x 2 or None), edges (m x 2 or m x 3),
    pairwise (k x 4), triples (t x 3 or t x 4) and triple_terms (s x 8), or
    None for both."""

    __slots__ = ("n", "dtype", "unary", "edges", "pairwise", "triples", "triple_terms")

    def __init__(self, unary, edges, pairwise, triples=None, triple_terms=None):
        if (triples is None) != (triple_terms is None):
            raise TypeError("triples and triple_terms: give both or neither")
        unary_given = not isinstance(unary, numbers.Integral) or isinstance(unary, (bool, np.bool_))
        names = ("unary", "pairwise", "triple_terms")
        self.dtype = energy_dtype((unary if unary_given else None, pairwise, triple_terms), names)
        if unary_given:
            self.unary = energies(unary, "unary", 2, self.dtype)
            self.n = self.unary.shape[0]
        else:
            self.unary = None
            self.n = count(unary, "unary")
        self.edges = indices(edges, "edges", (2, 3))
        self.pairwise = energies(pairwise, "pairwise", 4, self.dtype)
        if self.edges.shape[1] == 2 and self.edges.shape[0] != self.pairwise.shape[0]:
            raise ValueError(f"edges has {self.edges.shape[0]} rows and pairwise {self.pairwise.shape[0]}; "
                             "without a third column of edges they must agree")
        if triples is None:
            self.triples = self.triple_terms = None
        else:
            self.triples = indices(triples, "triples", (3, 4))
            self.triple_terms = energies(triple_terms, "triple_terms", 8, self.dtype)
            if self.triples.shape[1] == 3 and self.triples.shape[0] != self.triple_terms.shape[0]:
                raise ValueError(f"triples has {self.triples.shape[0]} rows and triple_terms "
                                 f"{self.triple_terms.shape[0]}; without a fourth column of triples they must agree")


def labelling(value, name, n):
    """0/1 labels of n variables as a C-contiguous uint8 array."""
    a = as_array(value, name)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{name}: expected labels 0 and 1, got dtype {a.dtype}")
    if a.shape != (n,):
        raise ValueError(f"{name}: expected shape ({n},), got {a.shape}")
    bad = (a != 0) & (a != 1)
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"{name}[{k}] = {a[k]}: labels are 0 or 1")
    return np.ascontiguousarray(a, dtype=np.uint8)


def seed(value):
    if value is None:
        return -1
    return count(value, "seed") % (2 ** 32)


def time_limit(value):
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"time_limit: expected a number of seconds, got {type(value).__name__}")
    value = float(value)
    if not value >= 0 or value == float("inf"):
        raise ValueError(f"time_limit: expected a finite number of seconds >= 0, got {value}")
    return value
