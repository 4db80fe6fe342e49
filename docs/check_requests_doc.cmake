# The test Docs.RequestReferenceIsCurrent: writes the request reference
# afresh (GENERATOR into FRESH) and fails, naming the command that rewrites
# it, when the committed file (COMMITTED) differs.
execute_process(COMMAND ${GENERATOR} ${FRESH} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "qrn_request_reference failed (${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${COMMITTED} ${FRESH} RESULT_VARIABLE differs)
if(differs)
  set(stale "docs/requests.md is out of date: run cmake --build ${BUILD_DIR} --target requests_doc")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${stale}")
  # What changed (-: the committed file, +: what the library writes), its
  # first 100 lines where diff is installed.
  execute_process(COMMAND diff -u ${COMMITTED} ${FRESH} COMMAND head -n 100 ERROR_QUIET)
  message(FATAL_ERROR "${stale}")
endif()
