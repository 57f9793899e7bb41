"""The examples run on skimage's photographs and write their figures."""

import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


@pytest.mark.parametrize("script, options, says", [
    ("segmentation.py", [], r"energy (\d+), lower bound \1, open 0"),
    ("deblurring.py", [], r"wrong pixels"),
    ("denoising.py", ["--size", "96", "--labels", "16"], r"sweep 1: energy"),
    ("stereo.py", ["--scale", "0.25", "--sweeps", "2"], r"pixels more than 1 off: \d+\.\d%"),
])
def test_example_writes_its_figure(tmp_path, script, options, says):
    pytest.importorskip("skimage")
    pytest.importorskip("matplotlib")
    run = subprocess.run([sys.executable, str(EXAMPLES / script), "--out", str(tmp_path)] + options,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert re.search(says, run.stdout), run.stdout
    figure = tmp_path / script.replace(".py", ".png")
    assert figure.stat().st_size > 10000 and figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
