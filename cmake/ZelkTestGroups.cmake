# CTest tests for a GoogleTest executable in which consecutive cases run together, a few to a
# process: each process of the test build costs about 0.1 s of CPU to start and to check
# for leaks at its exit (0.25 s with a display and GTK), which one case per process paid
# thousands of times. Like gtest_discover_tests(DISCOVERY_MODE PRE_TEST), the cases are listed
# when ctest runs, so that the build never runs a test program.
#
#   zelk_add_test_groups(<target> WORKING_DIRECTORY <dir> GROUP <n> TIMEOUT <seconds>
#                        [OPENSSL_AES_GCM <filter>])
#
# Up to <n> consecutive cases make one CTest test; small suites share one (a suite that does not
# fit beside the cases gathered starts the next), since most suites hold fewer than <n> cases and
# a group per suite still started about 1,500 processes. A test is named after its first and
# last case, "Suite.First..Last", or "A.First..B..C.Last" with the suites between (ctest pads
# every line of its report to the longest name); a group may run for <seconds> plus a quarter
# of that for each further case. A disabled case stays a test of its own, listed as disabled. A death test runs its child as a fresh
# start of the program (GoogleTest's "threadsafe" style): a child forked from a process in
# which earlier cases left threads could wait for ever on a lock one of them held. A group
# counts as skipped only when its cases passed or skipped and at least one skipped (the
# program prints the marker of cmake/test_outcome_listener.cpp): a failure beside a skip is a
# failure.
# With OPENSSL_AES_GCM, the cases that <filter> names (GoogleTest's patterns joined by ':') are
# grouped the same way a second time, as tests named "openssl-gcm:<group>" that run with
# OpenSSL's AES-GCM instead of the CPU's VAES code (cmake/test_aes_gcm_choice.cpp); a pattern
# that names no case is a failing test of its own, "openssl-gcm:<pattern>_MATCHES_NO_CASE".

set(ZELK_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ZelkTestGroupsAdd.cmake)

function(zelk_add_test_groups target)
  cmake_parse_arguments(G "" "WORKING_DIRECTORY;GROUP;TIMEOUT;OPENSSL_AES_GCM" "" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_groups)
  set(tests_file ${base}_tests.cmake)
  # A program that runs each test program, as for gtest_discover_tests (a profiler, an emulator).
  get_property(runner TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${tests_file}\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"${ZELK_TEST_GROUPS_SCRIPT}\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"${base}_include.cmake\")\n"
    "    include(\"${ZELK_TEST_GROUPS_SCRIPT}\")\n"
    "    zelk_write_test_groups([==[$<TARGET_FILE:${target}>]==] [==[${G_WORKING_DIRECTORY}]==]\n"
    "      ${G_GROUP} ${G_TIMEOUT} [==[${tests_file}]==] [==[${runner}]==] [==[${G_OPENSSL_AES_GCM}]==])\n"
    "  endif()\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
