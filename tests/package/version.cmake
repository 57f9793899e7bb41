# The one version number (solver/version.h, the project's) is what every
# place says: qpbo-solve --version, the MATLAB help text, the changelog's
# newest entry. Variables: VERSION, SOURCE_DIR, QPBO_SOLVE.
execute_process(COMMAND ${QPBO_SOLVE} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(rc OR NOT out STREQUAL "qpbo-solve ${VERSION}\n")
  message(FATAL_ERROR "qpbo-solve --version says '${out}', not 'qpbo-solve ${VERSION}'")
endif()
file(READ ${SOURCE_DIR}/matlab/qpbo.m help)
string(FIND "${help}" "qpbo version ${VERSION}." at)
if(at EQUAL -1)
  message(FATAL_ERROR "matlab/qpbo.m does not say 'qpbo version ${VERSION}.'")
endif()
file(STRINGS ${SOURCE_DIR}/CHANGELOG.md entries REGEX "^## ")
list(GET entries 0 newest)
if(NOT newest MATCHES "^## ${VERSION} ")
  message(FATAL_ERROR "CHANGELOG.md's newest entry is '${newest}', not ${VERSION}")
endif()
