# Registers the verdict fixture's sets in a CTest project of their own under BINARY_DIR, runs
# them, and fails unless CTest gave each set the verdict it deserves.
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR}
            -DMIROBU_SOURCE_DIR=${MIROBU_SOURCE_DIR} -DRUNNER=${RUNNER} -DFIXTURE=${FIXTURE}
    RESULT_VARIABLE configured OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "The fixture's project does not configure:\n${log}")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${BINARY_DIR}
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
set(failures "")
foreach(expected IN ITEMS "fails_one_skips_another=Failed" "skips_for_a_missing_tool=Skipped"
                          "skips_a_root_only_row=Skipped" "crashes_after_a_skip=Subprocess"
                          "passes=Passed")
  string(REPLACE "=" ";" expected "${expected}")
  list(GET expected 0 name)
  list(GET expected 1 verdict)
  string(REGEX MATCH "Test +#[0-9]+: ${name} [ .]*(\\*\\*\\*)?([A-Za-z]+)" line "${out}")
  if(NOT CMAKE_MATCH_2 STREQUAL verdict)
    string(APPEND failures "${name}: ${CMAKE_MATCH_2}, not ${verdict}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "Wrong verdicts:\n${failures}")
endif()
