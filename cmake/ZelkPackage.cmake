# One package = one directory = one static library (or an interface library when the
# directory holds only headers), plus an object library of its *_test.cpp files, <target>_test.
# The test objects of all packages of one area (the first two folders of the package's path:
# kernel/adapter, app/pages, core/hub) are linked into one test executable, <area>_tests
# (kernel_adapter_tests, app_pages_tests), so that the build links one executable per area
# instead of one per package.
#
#   zelk_package(NAME <target> [DEPS <targets...>] [ASIO] [TEST_DEPS <targets...>])
#
# Sources are the directory's *.cpp files except *_test.cpp, *_bench.cpp and *_fuzz.cpp.
# Every package reuses a precompiled header of the standard library, Asio, fmt and JSON, which
# below kernel/ and core/ also holds the kernel's common headers and below app/ the UI's common
# layers (zelk_package_pch; ASIO is still accepted: it marks the packages that do socket work).
#
# A package's tests are compiled with its own settings: <target>_test links the package, its
# TEST_DEPS and GoogleMock's main, and a package's CMakeLists.txt may add compile definitions,
# libraries or dependencies to <target>_test; an area's executable links what they name. Such
# settings keep the package's tests out of the area's units (zelk_area_test_units), so a test
# finds its data files and the programs it starts at run time instead (zelk_test_programs,
# kernel/common/testing/tree_paths.h), and what it links goes into TEST_DEPS.
# Packages of one area share a program, so their tests must not define the same names outside
# an anonymous namespace, nor the same GoogleTest suite with another fixture, nor the same test.
#
# With ZELK_UNITY (the default) a package's sources, and apart from them its tests, are
# compiled as a few combined units of up to ZELK_UNITY_BATCH files each: the templates that
# every file of a package instantiates (Asio's coroutine machinery, GoogleTest, JSON) are then
# compiled once per unit instead of once per file. Files of one package therefore must not
# define the same names at namespace scope, anonymous namespaces and `static` included; nor,
# for their tests, may the test files of one area (zelk_area_test_units).
# Configure with -DZELK_UNITY=OFF for one compile command per file (for an editor's index).
# Test objects are compiled with ZELK_TEST_CODE_OPTIONS (CMakeLists.txt: no optimisation in
# the sanitizer builds, no line tables and fewer checks in the test build): their own code runs
# little, and optimising it cost half of the build. A test program is linked through
# zelk_test_link, so that library code runs the libraries' copies of shared inline code.

option(ZELK_UNITY "Compile each package as a few combined translation units" ON)
# Up to 50 files, as many as the largest package has, so that each package is one unit: the 27
# packages of more than ten files compiled in 0.81x the CPU as one unit each than in units of ten
# (about 105 CPU-s less, cold, measured; the largest unit, app/panel, takes 1.3 GB).
set(ZELK_UNITY_BATCH 50 CACHE STRING "Most source files in one combined unit")
# The roots whose packages' tests are linked by area (all of them); a package below a root left
# out of this list links an executable of its own, <target>_test.
set(ZELK_TEST_AREA_ROOTS kernel core app helper tests)
# The most cases of one suite that one CTest test runs in one process (1: every case alone).
set(ZELK_TEST_GROUP 10 CACHE STRING "Most cases of one suite in one CTest test")
include(${CMAKE_CURRENT_LIST_DIR}/ZelkTestGroups.cmake)

# Sets <out_var> to the units that compile the given files: the files themselves, or
# generated units that include them by their path below the source root (so that the
# generated text, and with it ccache's key, does not depend on where the tree is checked out).
function(zelk_unity_units out_var name)
  set(files ${ARGN})
  list(LENGTH files count)
  if(NOT ZELK_UNITY OR count LESS 2)
    set(${out_var} ${files} PARENT_SCOPE)
    return()
  endif()
  list(SORT files)
  set(pieces)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
    list(APPEND pieces "#include \"${rel}\"\n")
  endforeach()
  zelk_write_units(units ${name} ${ZELK_UNITY_BATCH} ${pieces})
  set(${out_var} ${units} PARENT_SCOPE)
endfunction()

# Writes the given pieces of text, up to <batch> to a unit, as the units <name>_unit<N>.cpp, and
# sets <out_var> to their paths.
function(zelk_write_units out_var name batch)
  set(units)
  set(text "")
  set(in_unit 0)
  set(index 0)
  foreach(piece IN LISTS ARGN)
    string(APPEND text "${piece}")
    math(EXPR in_unit "${in_unit} + 1")
    if(in_unit EQUAL batch)
      zelk_write_unit(unit ${name} ${index} "${text}")
      list(APPEND units ${unit})
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_unit 0)
    endif()
  endforeach()
  if(in_unit GREATER 0)
    zelk_write_unit(unit ${name} ${index} "${text}")
    list(APPEND units ${unit})
  endif()
  set(${out_var} ${units} PARENT_SCOPE)
endfunction()

# Writes one generated unit, leaving an unchanged file alone so that a re-configure does not
# rebuild it.
function(zelk_write_unit out_var name index text)
  set(path ${CMAKE_CURRENT_BINARY_DIR}/${name}_unit${index}.cpp)
  set(text "// Generated by zelk_package: the package's files compiled as one unit.\n${text}")
  if(EXISTS ${path})
    file(READ ${path} old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
  set(${out_var} ${path} PARENT_SCOPE)
endfunction()

function(zelk_package)
  cmake_parse_arguments(P "ASIO" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  if(srcs)
    zelk_unity_units(units ${P_NAME} ${srcs})
    add_library(${P_NAME} STATIC ${units})
    target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} zelk_base)
    if(TARGET zelk_asio_pch)
      zelk_package_pch(pch)
      zelk_reuse_pch(${P_NAME} ${pch})
    endif()
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} zelk_base)
  endif()

  if(ZELK_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      zelk_unity_units(units ${P_NAME}_test ${tests})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      string(REGEX MATCH "^[^/]+" root "${rel}")
      if(root IN_LIST ZELK_TEST_AREA_ROOTS)
        add_library(${P_NAME}_test OBJECT ${units})
        # What the area may compile in its own units instead (zelk_add_test_areas). The area
        # compares these links with the target's own, so an empty TEST_DEPS leaves no empty
        # item (which kept every package without TEST_DEPS out of the area's units).
        set(test_links ${P_NAME} ${P_TEST_DEPS} GTest::gmock_main)
        set_target_properties(${P_NAME}_test PROPERTIES ZELK_TEST_FILES "${tests}"
          ZELK_TEST_UNITS "${units}" ZELK_TEST_LINKS "${test_links}")
        string(REGEX MATCH "^[^/]+(/[^/]+)?" area "${rel}")
        set_property(GLOBAL APPEND PROPERTY ZELK_TEST_AREAS ${area})
        set_property(GLOBAL APPEND PROPERTY ZELK_TEST_AREA_OBJECTS_${area} ${P_NAME}_test)
      else()
        zelk_test_death_style_objects()
        add_executable(${P_NAME}_test ${units} $<TARGET_OBJECTS:zelk_test_death_style>)
        gtest_discover_tests(${P_NAME}_test DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
          PROPERTIES TIMEOUT 120)
      endif()
      # Private to the objects' compile, and still linked into the area's executable.
      target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock_main)
      zelk_reuse_pch(${P_NAME}_test zelk_test_pch)
      if(ZELK_PCH_CODEGEN AND root IN_LIST ZELK_TEST_AREA_ROOTS)
        set_property(TARGET ${P_NAME}_test APPEND PROPERTY ZELK_TEST_LINKS zelk_test_pch_code)
      endif()
      target_compile_options(${P_NAME}_test PRIVATE ${ZELK_TEST_CODE_OPTIONS})
    endif()
  endif()
endfunction()

# Sets <out_var> to the precompiled header that the current directory's library reuses: its
# area's (the kernel's common headers for kernel/ and core/, the UI's common layers for app/),
# else the shared Asio set.
function(zelk_package_pch out_var)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^(kernel|core)/" AND TARGET zelk_kernel_pch)
    set(${out_var} zelk_kernel_pch PARENT_SCOPE)
  elseif(rel MATCHES "^app/" AND TARGET zelk_app_pch)
    set(${out_var} zelk_app_pch PARENT_SCOPE)
  else()
    set(${out_var} zelk_asio_pch PARENT_SCOPE)
  endif()
endfunction()

# Compiles <target> with the precompiled header of <pch target>, and links the code that header
# carries in the test build (<pch target>_code, ZELK_PCH_CODEGEN in CMakeLists.txt). A program
# made with the tests' header is a test program (the launcher's sessions), linked as one.
function(zelk_reuse_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
  if(ZELK_PCH_CODEGEN)
    target_link_libraries(${target} PRIVATE ${pch}_code)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND pch MATCHES "^zelk_(gtk_)?test_pch$")
    zelk_test_link(${target})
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

# Names the programs of the build that the cases of <test target> start: the test program is
# linked after them, and a case finds them when it runs, in the build's test-paths.txt
# (kernel/common/testing/tree_paths.h), so that no path of the checkout is compiled into a test.
# The area's executable waits for them, not the package's test objects, whose compile would
# otherwise wait for the programs' links. (A library of test support that starts a program lists
# it in ZELK_TEST_PROGRAMS itself.)
function(zelk_test_programs test_target)
  get_target_property(type ${test_target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    add_dependencies(${test_target} ${ARGN})
  else()
    set_property(TARGET ${test_target} APPEND PROPERTY ZELK_TEST_PROGRAMS ${ARGN})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZELK_TEST_PROGRAMS ${ARGN})
endfunction()

# Writes test-paths.txt, what tree_paths.h reads: the source tree, and every program named, once
# the whole tree is added (tests and benchmarks alike).
function(zelk_write_test_paths)
  get_property(programs GLOBAL PROPERTY ZELK_TEST_PROGRAMS)
  list(REMOVE_DUPLICATES programs)
  set(paths "source ${PROJECT_SOURCE_DIR}\n")
  foreach(program IN LISTS programs)
    string(APPEND paths "${program} $<TARGET_FILE:${program}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/test-paths.txt CONTENT "${paths}")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zelk_write_test_paths)

# Links the test program <target> so that where a test unit and a library both emit an inline
# function or a template instance, the library's copy is the one kept (in the test build, whose
# test code has fewer checks than the libraries: cmake/test_link_launcher.sh). Every object on
# the program's link line is test code; library code comes in archives.
function(zelk_test_link target)
  if(ZELK_TEST_LINK_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_LINKER_LAUNCHER "${ZELK_TEST_LINK_LAUNCHER}")
  endif()
endfunction()

# The death-test style every test program starts with (cmake/test_death_style.cpp), made once.
function(zelk_test_death_style_objects)
  if(NOT TARGET zelk_test_death_style)
    add_library(zelk_test_death_style OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_death_style.cpp)
    target_link_libraries(zelk_test_death_style PRIVATE GTest::gtest)
    target_compile_options(zelk_test_death_style PRIVATE ${ZELK_TEST_CODE_OPTIONS})
  endif()
endfunction()

# One test executable per area, <area>_tests, from the test objects of the area's packages (call
# once every package is added). Its CTest tests run in the area's build folder, each up to
# ZELK_TEST_GROUP cases of one suite in one process (cmake/ZelkTestGroups.cmake); below tests/,
# where cases start real peers and run for seconds, each case is a test of its own.
function(zelk_add_test_areas)
  get_property(areas GLOBAL PROPERTY ZELK_TEST_AREAS)
  if(NOT areas)
    return()
  endif()
  list(REMOVE_DUPLICATES areas)
  list(SORT areas)
  # The sanitizers' settings for every test program (one definition per program).
  add_library(zelk_test_sanitizer_options OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_sanitizer_options.cpp)
  add_library(zelk_test_aes_gcm_choice OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_aes_gcm_choice.cpp)
  target_include_directories(zelk_test_aes_gcm_choice PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(zelk_test_aes_gcm_choice PRIVATE ${ZELK_TEST_CODE_OPTIONS})
  add_library(zelk_test_outcome_listener OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_outcome_listener.cpp)
  target_link_libraries(zelk_test_outcome_listener PRIVATE GTest::gtest)
  zelk_reuse_pch(zelk_test_outcome_listener zelk_test_pch)
  target_compile_options(zelk_test_outcome_listener PRIVATE ${ZELK_TEST_CODE_OPTIONS})
  foreach(area IN LISTS areas)
    get_property(objects GLOBAL PROPERTY ZELK_TEST_AREA_OBJECTS_${area})
    string(REPLACE "/" "_" exe "${area}_tests")
    set(dir ${PROJECT_BINARY_DIR}/${area})
    zelk_test_death_style_objects()
    add_executable(${exe} $<TARGET_OBJECTS:zelk_test_sanitizer_options>
      $<TARGET_OBJECTS:zelk_test_outcome_listener> $<TARGET_OBJECTS:zelk_test_death_style>
      $<TARGET_OBJECTS:zelk_test_aes_gcm_choice>)
    target_link_libraries(${exe} PRIVATE ${objects})
    zelk_test_link(${exe})
    foreach(object IN LISTS objects)
      get_target_property(programs ${object} ZELK_TEST_PROGRAMS)
      if(programs)
        add_dependencies(${exe} ${programs})
      endif()
    endforeach()
    get_property(openssl_aes_gcm GLOBAL PROPERTY ZELK_OPENSSL_AES_GCM_CASES_${area})
    list(JOIN openssl_aes_gcm ":" openssl_aes_gcm)
    zelk_area_test_units(${exe} ${objects})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
    # A value-parameterised test keeps GoogleTest's own name (its index or the name its suite
    # gives it): the printed value of a parameter without a printer is its bytes, pointers
    # included, which change from build to build, and with them the name under which ctest
    # keeps the test's last time for its schedule.
    # The whole-system cases of tests/ (real cores and peers, bursts of thousands of tunnels)
    # take up to a minute each on a loaded two-core machine under the sanitizers: they run
    # alone and get twice the limit.
    if(area MATCHES "^tests/")
      set(group 1)
      set(timeout 240)
    else()
      set(group ${ZELK_TEST_GROUP})
      set(timeout 120)
    endif()
    zelk_add_test_groups(${exe} WORKING_DIRECTORY ${dir} GROUP ${group} TIMEOUT ${timeout}
      OPENSSL_AES_GCM "${openssl_aes_gcm}")
  endforeach()
endfunction()

# Runs the cases of <area>'s test program (kernel/component) that the GoogleTest patterns name
# (Suite.Case, with * and ?) a second time with OpenSSL's AES-GCM, in CTest tests named
# "openssl-gcm:<group>" (cmake/test_aes_gcm_choice.cpp): on a CPU with VAES every AES-GCM key is
# the CPU's own code, and only these runs reach the OpenSSL branch that most users' CPUs take.
# Name cases that seal or open with AES-GCM; each costs its time again.
function(zelk_test_openssl_aes_gcm area)
  set_property(GLOBAL APPEND PROPERTY ZELK_OPENSSL_AES_GCM_CASES_${area} ${ARGN})
endfunction()

# Compiles the tests of an area's packages in combined units of up to ZELK_AREA_TEST_UNITY_BATCH
# files across packages, one set per precompiled header: most packages have one or two test
# files, and each unit paid again for GoogleTest's and Asio's templates (the tests of
# kernel/adapter took a third of the CPU as 3 units instead of 29; the five areas of more than 25
# test files took 0.88x the CPU in units of 50 against 25, and the five of more than 50 again
# 0.88x in units of 100 against 50: about 35 CPU-s less, at up to 1.6 GB a compile, measured). A
# package whose tests are compiled with settings of their own (definitions, options, include
# folders, further libraries or sources) keeps its own units. The package's test target stays,
# its units not compiled, for its libraries.
set(ZELK_AREA_TEST_UNITY_BATCH 100 CACHE STRING "Most test files of an area in one combined unit")
function(zelk_area_test_units exe)
  if(NOT ZELK_UNITY)
    return()
  endif()
  get_directory_property(root_options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  get_directory_property(root_definitions DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_DEFINITIONS)
  set(plain_options ${root_options} ${ZELK_TEST_CODE_OPTIONS})
  set(pchs)
  foreach(object IN LISTS ARGN)
    get_target_property(files ${object} ZELK_TEST_FILES)
    get_target_property(units ${object} ZELK_TEST_UNITS)
    get_target_property(links ${object} ZELK_TEST_LINKS)
    get_target_property(sources ${object} SOURCES)
    get_target_property(actual_links ${object} LINK_LIBRARIES)
    get_target_property(options ${object} COMPILE_OPTIONS)
    get_target_property(definitions ${object} COMPILE_DEFINITIONS)
    get_target_property(includes ${object} INCLUDE_DIRECTORIES)
    get_target_property(pch ${object} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(source_dir ${object} SOURCE_DIR)
    get_directory_property(dir_definitions DIRECTORY ${source_dir} COMPILE_DEFINITIONS)
    if(NOT files OR NOT sources STREQUAL units OR NOT actual_links STREQUAL links
        OR NOT options STREQUAL plain_options OR definitions OR includes
        OR NOT dir_definitions STREQUAL root_definitions)
      continue()
    endif()
    # An imported library found in the package's folder is not seen from here.
    set(seen TRUE)
    foreach(link IN LISTS links)
      if(link MATCHES "::" AND NOT TARGET ${link})
        set(seen FALSE)
      endif()
    endforeach()
    if(NOT seen)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${pch}" key)
    list(APPEND pchs ${pch})
    list(APPEND files_${key} ${files})
    list(APPEND links_${key} ${links})
    set_source_files_properties(${units} TARGET_DIRECTORY ${object} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  if(NOT pchs)
    return()
  endif()
  list(REMOVE_DUPLICATES pchs)
  set(ZELK_UNITY_BATCH ${ZELK_AREA_TEST_UNITY_BATCH})
  foreach(pch IN LISTS pchs)
    string(MAKE_C_IDENTIFIER "${pch}" key)
    set(name ${exe}_${key})
    zelk_unity_units(units ${name} ${files_${key}})
    list(REMOVE_DUPLICATES links_${key})
    add_library(${name} OBJECT ${units})
    target_link_libraries(${name} PRIVATE ${links_${key}})
    zelk_reuse_pch(${name} ${pch})
    add_dependencies(${name} ${pch})
    target_compile_options(${name} PRIVATE ${ZELK_TEST_CODE_OPTIONS})
    target_link_libraries(${exe} PRIVATE ${name})
  endforeach()
endfunction()

# Moves the targets of the current directory that reuse the shared precompiled headers onto the
# ones that also hold gtkmm (deferred to the end of a directory that includes
# app/widgets/gtkmm.cmake); with ZELK_GTK_PCH_LIBRARY_ONLY set there, the library alone.
function(zelk_use_gtk_pch)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(from ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(from STREQUAL "zelk_asio_pch" OR from STREQUAL "zelk_app_pch")
      set(to zelk_gtk_pch)
    elseif(from STREQUAL "zelk_test_pch" AND TARGET zelk_gtk_test_pch AND NOT ZELK_GTK_PCH_LIBRARY_ONLY)
      set(to zelk_gtk_test_pch)
    else()
      continue()
    endif()
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${to})
    add_dependencies(${target} ${to})
    if(ZELK_PCH_CODEGEN)
      target_link_libraries(${target} PRIVATE ${to}_code)
      get_target_property(test_links ${target} ZELK_TEST_LINKS)
      if(test_links)
        set_property(TARGET ${target} APPEND PROPERTY ZELK_TEST_LINKS ${to}_code)
      endif()
    endif()
  endforeach()
endfunction()
