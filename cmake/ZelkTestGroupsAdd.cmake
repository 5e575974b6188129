# Run by ctest (through the include file of zelk_add_test_groups, cmake/ZelkTestGroups.cmake):
# lists the cases of a GoogleTest program and writes the CTest tests that run them in groups.

# The marker that cmake/test_outcome_listener.cpp prints when cases skipped and none failed.
set(zelk_skipped_marker "\\[ SKIPPED, NONE FAILED \\]")

function(zelk_write_test_groups exe dir group timeout out runner)
  separate_arguments(runner)
  execute_process(COMMAND ${runner} "${exe}" --gtest_list_tests WORKING_DIRECTORY "${dir}" TIMEOUT 60
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${exe} --gtest_list_tests failed (${status}):\n${listing}")
  endif()
  # Parameter values are printed as comments; names hold no ';', '[' or ']'.
  string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(suite "")
  set(cases "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
      zelk_flush_test_group()
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$" AND NOT suite STREQUAL "")
      set(case "${CMAKE_MATCH_1}")
      if(suite MATCHES "(^|/)DISABLED_" OR case MATCHES "^DISABLED_")
        string(REGEX REPLACE "(^|/)DISABLED_" "\\1" shown_suite "${suite}")
        string(REGEX REPLACE "^DISABLED_" "" shown_case "${case}")
        string(APPEND script
          "add_test([==[${shown_suite}.${shown_case}]==] ${runner} [==[${exe}]==] "
          "[==[--gtest_filter=${suite}.${case}]==] --gtest_also_run_disabled_tests "
          "--gtest_death_test_style=threadsafe)\n"
          "set_tests_properties([==[${shown_suite}.${shown_case}]==] PROPERTIES DISABLED TRUE "
          "WORKING_DIRECTORY [==[${dir}]==])\n")
      else()
        list(APPEND cases "${case}")
        list(LENGTH cases count)
        if(count GREATER_EQUAL group)
          zelk_flush_test_group()
        endif()
      endif()
    endif()
  endforeach()
  zelk_flush_test_group()
  file(WRITE "${out}" "${script}")
endfunction()

# Appends the test of the cases gathered so far (in the caller's scope) and starts a new group.
macro(zelk_flush_test_group)
  if(cases)
    list(LENGTH cases count)
    list(GET cases 0 shown)
    if(count GREATER 1)
      list(GET cases -1 last)
      string(APPEND shown "..${last}")
    endif()
    list(TRANSFORM cases PREPEND "${suite}.")
    list(JOIN cases ":" filter)
    math(EXPR limit "${timeout} + ${timeout} * (${count} - 1) / 4")
    string(APPEND script
      "add_test([==[${suite}.${shown}]==] ${runner} [==[${exe}]==] [==[--gtest_filter=${filter}]==] "
      "--gtest_death_test_style=threadsafe)\n"
      "set_tests_properties([==[${suite}.${shown}]==] PROPERTIES WORKING_DIRECTORY [==[${dir}]==] "
      "TIMEOUT ${limit} SKIP_REGULAR_EXPRESSION [==[${zelk_skipped_marker}]==])\n")
  endif()
  set(cases "")
endmacro()
