# Installs the built solver into a scratch prefix and builds and runs the
# consumer against it, then builds the consumer with add_subdirectory, which
# must build the library alone.
# Variables: BUILD_DIR (the project's build), SOURCE_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed")
endif()
# Only the public headers are installed: the class and what it includes.
file(GLOB installed RELATIVE ${WORK_DIR}/prefix/include/qpbo/solver ${WORK_DIR}/prefix/include/qpbo/solver/*)
list(SORT installed)
if(NOT installed STREQUAL "errors.h;pools.h;qpbo.h;version.h")
  message(FATAL_ERROR "installed headers: ${installed}")
endif()
foreach(mode installed subdirectory)
  if(mode STREQUAL installed)
    set(args -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
  else()
    set(args -DQPBO_SOURCE_DIR=${SOURCE_DIR})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package -B ${WORK_DIR}/${mode}
                          -DCMAKE_BUILD_TYPE=Release ${args} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(rc)
    message(FATAL_ERROR "${mode}: configure failed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/${mode} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(rc)
    message(FATAL_ERROR "${mode}: build failed")
  endif()
  execute_process(COMMAND ${WORK_DIR}/${mode}/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "${mode}: consumer gave wrong labels: ${out}")
  endif()
  message(STATUS "${mode}: ${out}")
endforeach()
# As a subproject only the library was built: no module, gateway, host, tests
# or tools.
file(GLOB_RECURSE extra ${WORK_DIR}/subdirectory/qpbo/*qpbo_gateway* ${WORK_DIR}/subdirectory/qpbo/*qpbo_host*
     ${WORK_DIR}/subdirectory/qpbo/*.mex ${WORK_DIR}/subdirectory/qpbo/*qpbo-solve*)
if(extra OR EXISTS ${WORK_DIR}/subdirectory/qpbo/tests OR EXISTS ${WORK_DIR}/subdirectory/qpbo/matlab)
  message(FATAL_ERROR "the subproject built more than the library: ${extra}")
endif()
