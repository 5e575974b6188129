# One package = one directory = one static library (or an interface library when the
# directory holds only headers), plus one test executable made of its *_test.cpp files.
#
#   zelk_package(NAME <target> [DEPS <targets...>] [ASIO] [TEST_DEPS <targets...>])
#
# Sources are the directory's *.cpp files except *_test.cpp, *_bench.cpp and *_fuzz.cpp.
# ASIO makes the package reuse the precompiled Asio header.

function(zelk_package)
  cmake_parse_arguments(P "ASIO" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  if(srcs)
    add_library(${P_NAME} STATIC ${srcs})
    target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} zelk_base)
    if(P_ASIO AND TARGET zelk_asio_pch)
      target_precompile_headers(${P_NAME} REUSE_FROM zelk_asio_pch)
    endif()
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} zelk_base)
  endif()

  if(ZELK_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${P_NAME}_test ${tests})
      target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock_main)
      target_precompile_headers(${P_NAME}_test REUSE_FROM zelk_test_pch)
      gtest_discover_tests(${P_NAME}_test DISCOVERY_MODE PRE_TEST
        PROPERTIES TIMEOUT 120)
    endif()
  endif()
endfunction()

# Adds every package directory below the given roots, in a stable order.
function(zelk_add_packages)
  foreach(root ${ARGN})
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
    list(SORT lists)
    foreach(list ${lists})
      get_filename_component(dir ${list} DIRECTORY)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
      add_subdirectory(${dir} ${PROJECT_BINARY_DIR}/${rel})
    endforeach()
  endforeach()
endfunction()
