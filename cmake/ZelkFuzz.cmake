# One libFuzzer entry point (LLVMFuzzerTestOneInput) = one fuzz target:
#
#   zelk_fuzz(NAME <name> SOURCES <files...> [DEPS <targets...>])
#
# The fuzz build (ZELK_FUZZ) links the sources with libFuzzer into <name>_fuzz. Every build
# with tests links them with the replay driver (replay_main.cpp) into <name>_replay and registers the CTest test
# fuzz_<name>, which runs the entry point once on every file of fuzz/corpus/<name>/.
set(ZELK_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)

function(zelk_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT F_NAME OR NOT F_SOURCES)
    message(FATAL_ERROR "zelk_fuzz needs NAME and SOURCES")
  endif()
  if(NOT ZELK_FUZZ AND NOT ZELK_BUILD_TESTS)
    return()
  endif()
  add_library(${F_NAME}_fuzz_entry OBJECT ${F_SOURCES})
  target_link_libraries(${F_NAME}_fuzz_entry PUBLIC ${F_DEPS} zelk_base)
  target_compile_definitions(${F_NAME}_fuzz_entry PRIVATE
    ZELK_FUZZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Outside the fuzz build the entry points only replay their corpus: no need to optimise them,
  # and they parse the standard, Asio and test headers from the tests' precompiled header
  # (linking GoogleMock gives them its compile definitions, which the header was built with).
  if(NOT ZELK_FUZZ AND CMAKE_BUILD_TYPE STREQUAL "Sanitize")
    target_compile_options(${F_NAME}_fuzz_entry PRIVATE -O0)
  endif()
  if(NOT ZELK_FUZZ AND TARGET zelk_test_pch)
    target_link_libraries(${F_NAME}_fuzz_entry PUBLIC GTest::gmock)
    target_precompile_headers(${F_NAME}_fuzz_entry REUSE_FROM zelk_test_pch)
  endif()

  if(ZELK_FUZZ)
    add_executable(${F_NAME}_fuzz)
    target_link_libraries(${F_NAME}_fuzz PRIVATE ${F_NAME}_fuzz_entry)
    target_link_options(${F_NAME}_fuzz PRIVATE -fsanitize=fuzzer)
  endif()

  if(ZELK_BUILD_TESTS)
    # The replay driver is compiled once for all targets.
    if(NOT TARGET zelk_fuzz_replay_main)
      add_library(zelk_fuzz_replay_main OBJECT ${ZELK_FUZZ_DIR}/replay_main.cpp)
      target_link_libraries(zelk_fuzz_replay_main PRIVATE zelk_base)
      if(CMAKE_BUILD_TYPE STREQUAL "Sanitize")
        target_compile_options(zelk_fuzz_replay_main PRIVATE -O0)
      endif()
    endif()
    add_executable(${F_NAME}_replay $<TARGET_OBJECTS:zelk_fuzz_replay_main>)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_NAME}_fuzz_entry)
    add_test(NAME fuzz_${F_NAME}
      COMMAND ${F_NAME}_replay ${ZELK_FUZZ_DIR}/corpus/${F_NAME})
    set_tests_properties(fuzz_${F_NAME} PROPERTIES TIMEOUT 120)
  endif()
endfunction()
