# Run by ctest (through the include file of zelk_add_test_groups, cmake/ZelkTestGroups.cmake):
# lists the cases of a GoogleTest program and writes the CTest tests that run them in groups.

# The marker that cmake/test_outcome_listener.cpp prints when cases skipped and none failed.
set(zelk_skipped_marker "\\[ SKIPPED, NONE FAILED \\]")

function(zelk_write_test_groups exe dir group timeout out runner openssl_filter)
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
  set(enabled "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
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
        list(APPEND enabled "${suite}.${case}")
      endif()
    endif()
  endforeach()
  set(name_prefix "")
  set(extra_properties "")
  zelk_group_test_cases(${enabled})
  if(NOT openssl_filter STREQUAL "")
    zelk_filter_test_cases(chosen "${openssl_filter}" ${enabled})
    set(name_prefix "openssl-gcm:")
    set(extra_properties " ENVIRONMENT ZELK_TEST_AES_GCM=openssl")
    zelk_group_test_cases(${chosen})
  endif()
  file(WRITE "${out}" "${script}")
endfunction()

# The cases among ARGN ("Suite.Case") that GoogleTest's <filter> names (positive patterns
# joined by ':', with * and ?), in their order; a pattern that names none is added to the
# caller's script as a failing test.
function(zelk_filter_test_cases out_var filter)
  string(REPLACE ":" ";" patterns "${filter}")
  set(regexes "")
  foreach(pattern IN LISTS patterns)
    string(REGEX REPLACE "([.+^$()|{}\\\\])" "\\\\\\1" regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    list(APPEND regexes "^${regex}$")
  endforeach()
  set(chosen "")
  set(matched "")
  foreach(name IN LISTS ARGN)
    set(index 0)
    set(taken FALSE)
    foreach(regex IN LISTS regexes)
      if(name MATCHES "${regex}")
        list(APPEND matched ${index})
        set(taken TRUE)
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    if(taken)
      list(APPEND chosen "${name}")
    endif()
  endforeach()
  set(index 0)
  foreach(pattern IN LISTS patterns)
    list(FIND matched ${index} at)
    if(at EQUAL -1)
      string(APPEND script
        "add_test([==[openssl-gcm:${pattern}_MATCHES_NO_CASE]==] [==[${CMAKE_COMMAND}]==] -E false)\n")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out_var} "${chosen}" PARENT_SCOPE)
  set(script "${script}" PARENT_SCOPE)
endfunction()

# Appends to the caller's script the groups of the cases ARGN ("Suite.Case", a suite's cases
# together), each test named <name_prefix><group> and given <extra_properties>.
macro(zelk_group_test_cases)
  set(suite "")
  set(cases "")
  set(suites "")
  set(suite_cases "")
  foreach(listed IN ITEMS ${ARGN})
    string(REGEX REPLACE "\\.[^.]*$" "" listed_suite "${listed}")
    if(NOT listed_suite STREQUAL suite)
      zelk_take_test_suite()
      set(suite "${listed_suite}")
    endif()
    list(APPEND suite_cases "${listed}")
  endforeach()
  zelk_take_test_suite()
  zelk_flush_test_group()
endmacro()

# Adds the cases of the suite just read (in the caller's scope) to the group being gathered:
# a suite that does not fit beside it starts a group of its own, and one of more than `group`
# cases fills groups of its own, so small suites share a process and a group ends where a
# suite does wherever it can.
macro(zelk_take_test_suite)
  if(suite_cases)
    list(LENGTH cases count)
    list(LENGTH suite_cases more)
    math(EXPR together "${count} + ${more}")
    if(together GREATER group)
      zelk_flush_test_group()
    endif()
    foreach(name IN LISTS suite_cases)
      list(APPEND cases "${name}")
      string(REGEX REPLACE "\\.[^.]*$" "" of "${name}")
      list(APPEND suites "${of}")
      list(LENGTH cases count)
      if(count GREATER_EQUAL group)
        zelk_flush_test_group()
      endif()
    endforeach()
  endif()
  set(suite_cases "")
endmacro()

# Appends the test of the cases gathered so far (in the caller's scope) and starts a new group.
# It is named after its first and last case, "Suite.First..Last", with the suites between
# when it holds more than one ("A.First..B..C.Last"), so that `ctest -R Suite` finds it.
macro(zelk_flush_test_group)
  if(cases)
    list(LENGTH cases count)
    list(GET cases 0 shown)
    if(count GREATER 1)
      list(GET cases -1 last)
      list(REMOVE_DUPLICATES suites)
      list(LENGTH suites suite_count)
      if(suite_count EQUAL 1)
        string(REGEX REPLACE "^.*\\." "" last "${last}")
      elseif(suite_count GREATER 2)
        list(SUBLIST suites 1 -1 between)
        list(POP_BACK between)
        foreach(middle IN LISTS between)
          string(APPEND shown "..${middle}")
        endforeach()
      endif()
      string(APPEND shown "..${last}")
    endif()
    list(JOIN cases ":" filter)
    math(EXPR limit "${timeout} + ${timeout} * (${count} - 1) / 4")
    string(APPEND script
      "add_test([==[${name_prefix}${shown}]==] ${runner} [==[${exe}]==] [==[--gtest_filter=${filter}]==] "
      "--gtest_death_test_style=threadsafe)\n"
      "set_tests_properties([==[${name_prefix}${shown}]==] PROPERTIES WORKING_DIRECTORY [==[${dir}]==] "
      "TIMEOUT ${limit} SKIP_REGULAR_EXPRESSION [==[${zelk_skipped_marker}]==]${extra_properties})\n")
  endif()
  set(cases "")
  set(suites "")
endmacro()
