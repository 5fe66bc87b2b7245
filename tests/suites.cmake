# Read by CTest as it starts (from the include file marlix_test_suites writes): one test per suite of a test program,
# run as `program --marlix_suite=NAME` (support/test_main.cpp). The suites are read from the program, and read again
# whenever it is newer than the list, as gtest_discover_tests reads tests.
# Set before: program, listed (the list written), folder (where the tests run), properties (of every suite's test, as
# set_tests_properties takes them) and includer (the file that sets them).
if(NOT EXISTS "${program}")
  get_filename_component(name "${program}" NAME)
  add_test("${name}_NOT_BUILT" "${name}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${listed}" OR NOT "${listed}" IS_NEWER_THAN "${program}"
   OR NOT "${listed}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}" OR NOT "${listed}" IS_NEWER_THAN "${includer}")
  execute_process(COMMAND "${program}" --gtest_list_tests WORKING_DIRECTORY "${folder}" TIMEOUT 120
                  OUTPUT_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests: ${result}\n${output}")
  endif()
  set(script "")
  string(REPLACE "\n" ";" lines "${output}")
  foreach(line IN LISTS lines)
    # A suite's line is its name and a dot; its tests follow, indented.
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND script "add_test([==[${suite}]==] [==[${program}]==] [==[--marlix_suite=${suite}]==])\n"
                           "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${folder}]==] "
                           "SKIP_RETURN_CODE 77 ${properties})\n")
    endif()
  endforeach()
  file(WRITE "${listed}" "${script}")
endif()
include("${listed}")
