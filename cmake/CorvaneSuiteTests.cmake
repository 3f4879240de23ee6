# Registers one CTest test per GoogleTest suite of a test executable; each test runs its suite's cases in one
# process (--gtest_filter=<suite>.*). The suites are listed right after the executable is linked.
#
#   corvane_add_suite_tests(<target> [PROPERTIES <name> <value>...])
#
# A test whose every case skipped itself reports "Skipped" (the test main's exit code 77); one whose filter
# selects no case fails. The test main bounds
# each case (and each stretch between cases) on its own; the test's time-out, kCaseSeconds per case and one more
# for the rest, at most kMaxSeconds, only backs that up.

set(_CORVANE_SUITE_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(corvane_add_suite_tests target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}" -D "EXECUTABLE=$<TARGET_FILE:${target}>" -D "TESTS_FILE=${tests_file}"
            -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}" -D "PROPERTIES=${ARG_PROPERTIES}"
            -P "${_CORVANE_SUITE_TESTS_SCRIPT}"
    COMMENT "Listing the test suites of ${target}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS [==[${tests_file}]==])\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Lists the executable's suites and writes the tests that run them.
function(corvane_write_suite_tests executable tests_file working_directory properties)
  set(kCaseSeconds 300)
  set(kMaxSeconds 3600)
  execute_process(COMMAND "${executable}" --gtest_list_tests WORKING_DIRECTORY "${working_directory}"
                  TIMEOUT 120 OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Cannot list the tests of ${executable} (${result}):\n${listing}${errors}")
  endif()
  set(quoted_properties "")
  foreach(item IN LISTS properties)
    string(APPEND quoted_properties " [==[${item}]==]")
  endforeach()
  # Lines: "Suite." or "Prefix/Suite.  # TypeParam = ..." start a suite; "  Case" or "  Case/0  # GetParam() = ..."
  # name its cases. Parameter texts may hold any characters: only the leading spaces of those lines are read.
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "[" "(" listing "${listing}")
  string(REPLACE "]" ")" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(suite "")
  set(cases 0)
  # The sentinel line "." ends the last suite.
  foreach(line IN LISTS lines ITEMS ".")
    if(line MATCHES "^  ")
      if(suite STREQUAL "")
        message(FATAL_ERROR "Unexpected line in the test list of ${executable}: ${line}")
      endif()
      math(EXPR cases "${cases} + 1")
    elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)?\\.( +#.*)?$")
      if(cases GREATER 0)
        math(EXPR timeout "(${cases} + 1) * ${kCaseSeconds}")
        if(timeout GREATER kMaxSeconds)
          set(timeout ${kMaxSeconds})
        endif()
        string(APPEND script
          "add_test([==[${suite}]==] [==[${executable}]==] [==[--gtest_filter=${suite}.*]==])\n"
          "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${working_directory}]==]"
          " SKIP_RETURN_CODE 77 TIMEOUT ${timeout}"
          " FAIL_REGULAR_EXPRESSION [==[Running 0 tests from]==]${quoted_properties})\n")
      endif()
      set(suite "${CMAKE_MATCH_1}")
      set(cases 0)
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "Unexpected line in the test list of ${executable}: ${line}")
    endif()
  endforeach()
  file(WRITE "${tests_file}" "${script}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  corvane_write_suite_tests("${EXECUTABLE}" "${TESTS_FILE}" "${WORKING_DIRECTORY}" "${PROPERTIES}")
endif()
