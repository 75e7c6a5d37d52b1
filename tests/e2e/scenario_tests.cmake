# tollimar_scenario_tests(RUNNER <runner.py> PREFIX <name prefix> SCREENS <dir>
#                         TIMEOUT <s> LABELS <label>...)
# One CTest test <prefix><scenario> per scenario that the runner names with
# --list (the functions in ALL of the scenarios.py beside it, in the order
# they run), each running the program through the runner with --only
# <scenario>; a run that this machine cannot have reports Skipped (77).
# CMake runs again when the runner, its scenarios.py or the harness's
# reading of them changes.
function(tollimar_scenario_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "RUNNER;PREFIX;SCREENS;TIMEOUT" "LABELS")
  file(RELATIVE_PATH _shown ${PROJECT_SOURCE_DIR} ${arg_RUNNER})
  execute_process(
    COMMAND /usr/bin/python3 ${arg_RUNNER} --list
    OUTPUT_VARIABLE _scenarios
    ERROR_VARIABLE _list_error
    RESULT_VARIABLE _list_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _list_status EQUAL 0 OR _scenarios STREQUAL "")
    message(FATAL_ERROR "${_shown} --list named no scenarios "
                        "(status ${_list_status}): ${_list_error}")
  endif()
  string(REPLACE "\n" ";" _scenarios "${_scenarios}")
  get_filename_component(_folder ${arg_RUNNER} DIRECTORY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${_folder}/scenarios.py ${arg_RUNNER} ${PROJECT_SOURCE_DIR}/harness/tollimar_harness/scenario_runs.py)

  foreach(_scenario IN LISTS _scenarios)
    add_test(NAME ${arg_PREFIX}${_scenario}
      COMMAND /usr/bin/python3 ${arg_RUNNER} $<TARGET_FILE:tollimar>
              --screens ${arg_SCREENS}
              --service-host ${TOLLIMAR_SERVICE_HOST}
              --only ${_scenario})
    set_tests_properties(${arg_PREFIX}${_scenario} PROPERTIES
      LABELS "${arg_LABELS}"
      TIMEOUT ${arg_TIMEOUT}
      SKIP_RETURN_CODE 77)
  endforeach()
endfunction()
