"""minimize and the MATLAB module, run in GNU Octave, give the same labels on
the same energies (the module built from this tree into a temporary folder,
or the one in $QPBO_OCTAVE_MODULE)."""

import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import qpbo
from conftest import random_energy
from test_minimize import random_triples

ROOT = pathlib.Path(__file__).resolve().parents[2]
OCTAVE = ["octave-cli", "-q", "--no-history", "--no-window-system", "--no-init-file"]


@pytest.fixture(scope="module")
def module_dir(tmp_path_factory):
    if not (shutil.which("octave-cli") and shutil.which("mkoctfile")):
        pytest.skip("octave-cli and mkoctfile are not installed (Debian packages octave, octave-dev)")
    given = os.environ.get("QPBO_OCTAVE_MODULE")
    if given:
        return pathlib.Path(given)
    out = tmp_path_factory.mktemp("octave")
    subprocess.run(OCTAVE + ["--eval", f"addpath('{ROOT / 'matlab'}'); build_qpbo('{out}');"],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    return out


def literal(a, kind):
    a = np.asarray(a)
    body = "; ".join(" ".join(repr(float(v)) if kind == "double" else str(int(v)) for v in row) for row in a)
    return f"{kind}([{body}])"


def octave_call(k, u, e, p, triples, terms, probe):
    kind = {np.dtype(np.int32): "int32", np.dtype(np.int64): "int64", np.dtype(np.float64): "double"}[p.dtype]
    args = [f"{literal(u.T, kind)}", f"uint32({literal(e.T + 1, 'double')})", literal(p.T, kind)]
    if triples is not None:
        args += [f"uint32({literal(triples.T + 1, 'double')})", literal(terms.T, kind)]
    args.append(f"int32([{len(u)} 0 {probe}])")
    return f"L = qpbo({', '.join(args)}); printf('case {k}: %s\\n', sprintf('%d ', L));"


def test_minimize_gives_the_module_s_labels(module_dir, rng, tmp_path):
    cases, expected = [], []
    for k in range(60):
        dtype = [np.int32, np.int64, np.float64][k % 3]
        n = int(rng.integers(2, 40))
        u, e, p = random_energy(rng, n, int(rng.integers(1, 3 * n)), dtype=dtype, repeats=0.3)
        tr = te = None
        if k % 4 == 3 and n >= 3:
            tr, te = random_triples(rng, n, int(rng.integers(1, 5)), dtype)
        probe = int(k % 5 == 4) * 2
        cases.append(octave_call(k, u, e, p, tr, te, probe))
        expected.append(qpbo.minimize(u, e, p, tr, te, probe=probe).labels)
    script = tmp_path / "cases.m"
    script.write_text("\n".join(cases) + "\n")
    run = subprocess.run(OCTAVE + ["--eval", f"addpath('{module_dir}'); source('{script}');"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    got = {}
    for line in run.stdout.splitlines():
        if line.startswith("case "):
            name, labels = line.split(":", 1)
            got[int(name.split()[1])] = np.array(labels.split(), dtype=np.int8)
    assert sorted(got) == list(range(len(cases)))
    for k, labels in enumerate(expected):
        assert (got[k] == labels).all(), f"case {k}: module {got[k]}, minimize {labels}"
