"""Builds the Python package qpbo (python/qpbo) and its extension over the
solver's sources with Debian's setuptools and pybind11:

    /usr/bin/python3 -m pip install --no-build-isolation .
"""
import glob
import re

import pybind11
from setuptools import Extension, setup

extension = Extension(
    "qpbo._qpbo",
    sources=sorted(glob.glob("python/src/*.cpp")) + sorted(glob.glob("solver/*.cpp")),
    include_dirs=[".", pybind11.get_include()],
    language="c++",
    extra_compile_args=["-std=c++17", "-O2", "-g0", "-fvisibility=hidden"],
)

# The project's one version number.
with open("solver/version.h") as header:
    VERSION = re.search(r'QPBO_VERSION_STRING "([^"]+)"', header.read()).group(1)

setup(
    name="qpbo",
    version=VERSION,
    description="Minimisation of energies of binary variables by roof duality",
    packages=["qpbo"],
    package_dir={"qpbo": "python/qpbo"},
    ext_modules=[extension],
    python_requires=">=3.9",
    install_requires=["numpy"],
    options={"build_ext": {"parallel": 6}},
)
