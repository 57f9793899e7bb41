#!/usr/bin/python3
"""The lower bound and labels of qpbo-solve against an independent oracle.

Roof duality is the linear-programming relaxation of the energy's standard
linearisation (one product variable y_ij = x_i x_j per pair, with y <= x_i,
y <= x_j, y >= x_i + x_j - 1, 0 <= y, x <= 1): its optimum is the lower bound
the solver must report, whatever number of terms the pairs were written as.
Every label the solver gives must agree with some optimal integer solution:
the integer optimum with those labels fixed equals the free one. Both
problems are solved with SciPy's HiGHS.

    lp_bound.py QPBO_SOLVE [--rounds N]

Energies of 20 to 80 variables from a table of families, with repeated pairs
written in either order. Ends with a line "N passed, N failed".
"""
import os
import random
import subprocess
import sys
import tempfile

import numpy as np
from scipy.optimize import linprog, milp, LinearConstraint, Bounds

FAMILIES = [
    # name, share of repeated terms, share of non-submodular terms, entry range, unary
    ("mixed", 0.3, 0.5, 10, True),
    ("mostly repeated", 0.8, 0.5, 10, True),
    ("frustrated, no unary", 0.4, 0.9, 5, False),
    ("cancelling pairs", 1.0, 0.5, 3, True),
    ("submodular sums of mixed terms", 0.6, 0.3, 20, True),
]


def random_energy(rng, n, family):
    _, repeat, nonsub, r, unary = family
    terms = []
    for _ in range(rng.randint(n, 3 * n)):
        if terms and rng.random() < repeat:
            i, j, _ = rng.choice(terms)
            if rng.random() < 0.5:
                i, j = j, i
        else:
            i, j = rng.sample(range(n), 2)
        e = [rng.randint(-r, r) for _ in range(4)]
        if (e[0] + e[3] > e[1] + e[2]) != (rng.random() < nonsub):
            e = [e[1], e[0], e[3], e[2]]
        terms.append((i, j, e))
    u = [[rng.randint(-r, r), rng.randint(-r, r)] if unary else [0, 0] for _ in range(n)]
    return u, terms


def write_text(path, n, u, terms):
    with open(path, "w") as f:
        f.write(f"nodes={n}\nedges={len(terms)}\nlabels=2\ntype=int32\n\n")
        for v, (a, b) in enumerate(u):
            f.write(f"n {v}\t{a} {b}\n")
        for i, j, e in terms:
            f.write(f"e {i} {j}\t{e[0]} {e[1]} {e[2]} {e[3]}\n")


def linearisation(n, u, terms):
    """Cost vector over (x_0..x_{n-1}, y per distinct pair), constant, pairs."""
    summed = {}
    for i, j, e in terms:
        if i > j:
            i, j, e = j, i, [e[0], e[2], e[1], e[3]]
        s = summed.setdefault((i, j), [0, 0, 0, 0])
        for k in range(4):
            s[k] += e[k]
    pairs = list(summed)
    c = np.zeros(n + len(pairs))
    const = 0.0
    for v, (a, b) in enumerate(u):
        const += a
        c[v] += b - a
    for p, (i, j) in enumerate(pairs):
        e00, e01, e10, e11 = summed[(i, j)]
        # E00 (1 - xi - xj + y) + E01 (xj - y) + E10 (xi - y) + E11 y
        const += e00
        c[i] += e10 - e00
        c[j] += e01 - e00
        c[n + p] += e00 - e01 - e10 + e11
    rows = []
    for p, (i, j) in enumerate(pairs):
        for coeffs, ub in (({n + p: 1, i: -1}, 0), ({n + p: 1, j: -1}, 0), ({i: 1, j: 1, n + p: -1}, 1)):
            row = np.zeros(n + len(pairs))
            for k, v in coeffs.items():
                row[k] = v
            rows.append((row, ub))
    A = np.array([r for r, _ in rows]) if rows else np.zeros((0, n + len(pairs)))
    b = np.array([ub for _, ub in rows]) if rows else np.zeros(0)
    return c, const, A, b


def lp_optimum(c, const, A, b):
    res = linprog(c, A_ub=A if len(b) else None, b_ub=b if len(b) else None, bounds=(0, 1), method="highs")
    assert res.status == 0, res.message
    return res.fun + const


def integer_optimum(c, const, A, b, n, fixed=None):
    lo = np.zeros(len(c))
    hi = np.ones(len(c))
    for v, x in (fixed or {}).items():
        lo[v] = hi[v] = x
    constraints = [LinearConstraint(A, -np.inf, b)] if len(b) else []
    integrality = np.zeros(len(c))
    integrality[:n] = 1
    res = milp(c, constraints=constraints, bounds=Bounds(lo, hi), integrality=integrality)
    assert res.status == 0, res.message
    return res.fun + const


def run_solver(solver, path, extra):
    r = subprocess.run([solver, *extra, path], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    labels = [int(x) for x in r.stdout.split()]
    bound = None
    for line in r.stderr.splitlines():
        if line.startswith("lower bound:"):
            bound = float(line.split(":")[1])
    return labels, bound


def main():
    solver = sys.argv[1]
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 8
    rng = random.Random(20261224)
    passed = failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for family in FAMILIES:
            for round_ in range(rounds):
                n = rng.randint(20, 80)
                u, terms = random_energy(rng, n, family)
                path = os.path.join(tmp, "energy.txt")
                write_text(path, n, u, terms)
                c, const, A, b = linearisation(n, u, terms)
                lp = lp_optimum(c, const, A, b)
                best = integer_optimum(c, const, A, b, n)
                for extra in ([], ["--probe", "3"]):
                    what = f"{family[0]}, round {round_}, n={n}, {len(terms)} terms {' '.join(extra)}"
                    labels, bound = run_solver(solver, path, extra)
                    problems = []
                    # Probing keeps the bound of the solve it starts from.
                    if bound is None or abs(bound - lp) > 1e-6:
                        problems.append(f"lower bound {bound}, LP relaxation {lp}")
                    fixed = {v: x for v, x in enumerate(labels) if x >= 0}
                    if fixed and abs(integer_optimum(c, const, A, b, n, fixed) - best) > 1e-6:
                        problems.append("the labels agree with no optimal integer solution")
                    if problems:
                        failed += 1
                        print(f"FAIL {what}: " + "; ".join(problems))
                    else:
                        passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
