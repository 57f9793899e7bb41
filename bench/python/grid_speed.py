"""Speed of the Python package against C++ on the same energies.

1. From numpy arrays to labels on grid4 (W = 1024, the benchmark's family:
   unary E(1) in [-100, 100], pairwise E01, E10 in [0, 50]): qpbo.minimize
   against cpp_build_solve (the solver built term by term from the same
   arrays in memory, solved, weak persistencies, labels read). Best of R runs.
2. qpbo.minimize_many on 32 grid4 energies of W = 512 with 1 and 8 workers
   (best of the rounds, taken in turn).

    bench/python/run.sh          (builds both, then runs this)
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import qpbo


def grid4(width, seed):
    rng = np.random.default_rng(seed)
    n = width * width
    unary = np.zeros((n, 2), dtype=np.int32)
    unary[:, 1] = rng.integers(-100, 101, n)
    edges = qpbo.grid_edges((width, width), 4)
    pairwise = np.zeros((len(edges), 4), dtype=np.int32)
    pairwise[:, 1:3] = rng.integers(0, 51, (len(edges), 2))
    return unary, edges, pairwise


def best_of(repeats, f):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        value = f()
        best = min(best, time.perf_counter() - t)
    return best, value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpp", required=True, help="the cpp_build_solve program")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--width", type=int, default=1024)
    parser.add_argument("--batch-width", type=int, default=512)
    parser.add_argument("--batch", type=int, default=32)
    args = parser.parse_args()

    unary, edges, pairwise = grid4(args.width, 1)
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "grid4")
        for name, a in (("unary", unary), ("edges", edges), ("pairwise", pairwise)):
            a.tofile(f"{prefix}.{name}")
        # Rounds of each in turn, so that a change of the machine's load
        # reaches all three alike; the best run of each counts.
        best = {"cpp": float("inf"), "plan": float("inf"), "python": float("inf")}
        for _ in range(args.rounds):
            for mode in ("cpp", "plan"):
                out = subprocess.run([args.cpp, prefix, str(len(unary)), str(len(edges)), str(args.repeats)] +
                                     (["plan"] if mode == "plan" else []),
                                     check=True, capture_output=True, text=True).stdout.split()
                best[mode] = min(best[mode], float(out[0]) / 1000)
                cpp_open = int(out[1])
            py_s, r = best_of(args.repeats, lambda: qpbo.minimize(unary, edges, pairwise))
            best["python"] = min(best["python"], py_s)
            assert int((r.labels < 0).sum()) == cpp_open
    ms = {k: 1000 * v for k, v in best.items()}
    print(f"grid4 W={args.width}: numpy arrays -> labels {ms['python']:.1f} ms; C++ build + solve {ms['cpp']:.1f} ms "
          f"(ratio {ms['python'] / ms['cpp']:.2f}); C++ through EnergyPlan {ms['plan']:.1f} ms "
          f"(ratio {ms['python'] / ms['plan']:.2f})")

    energies = [grid4(args.batch_width, 100 + k) for k in range(args.batch)]
    timings = {}
    for _ in range(args.rounds):
        for workers in (1, 8):
            t, _ = best_of(1, lambda: qpbo.minimize_many(energies, workers=workers, progress=False))
            timings[workers] = min(timings.get(workers, float("inf")), t)
    print(f"minimize_many {args.batch} x grid4 W={args.batch_width}: 1 worker {timings[1]:.2f} s, "
          f"8 workers {timings[8]:.2f} s; speed-up {timings[1] / timings[8]:.2f} (on {os.cpu_count()} cores)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
