// The project's one version number. CMake's project version, `qpbo-solve
// --version`, the MATLAB help text and the Python package read it from here;
// a test checks that every place says the same. CHANGELOG.md says what each
// version changed.
#pragma once

#define QPBO_VERSION_MAJOR 0
#define QPBO_VERSION_MINOR 3
#define QPBO_VERSION_PATCH 10
#define QPBO_VERSION_STRING "0.3.10"
