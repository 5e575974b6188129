# One libFuzzer entry point (LLVMFuzzerTestOneInput) = one fuzz target:
#
#   zelk_fuzz(NAME <name> SOURCES <files...> [DEPS <targets...>])
#
# The fuzz build (ZELK_FUZZ) links the sources with libFuzzer into <name>_fuzz. Every build
# with tests links them with replay_main.cpp into <name>_replay and registers the CTest test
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
  # Outside the fuzz build the entry points only replay their corpus: no need to optimise them.
  if(NOT ZELK_FUZZ AND CMAKE_BUILD_TYPE STREQUAL "Sanitize")
    target_compile_options(${F_NAME}_fuzz_entry PRIVATE -O0)
  endif()

  if(ZELK_FUZZ)
    add_executable(${F_NAME}_fuzz)
    target_link_libraries(${F_NAME}_fuzz PRIVATE ${F_NAME}_fuzz_entry)
    target_link_options(${F_NAME}_fuzz PRIVATE -fsanitize=fuzzer)
  endif()

  if(ZELK_BUILD_TESTS)
    add_executable(${F_NAME}_replay ${ZELK_FUZZ_DIR}/replay_main.cpp)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_NAME}_fuzz_entry)
    add_test(NAME fuzz_${F_NAME}
      COMMAND ${F_NAME}_replay ${ZELK_FUZZ_DIR}/corpus/${F_NAME})
    set_tests_properties(fuzz_${F_NAME} PROPERTIES TIMEOUT 120)
  endif()
endfunction()
