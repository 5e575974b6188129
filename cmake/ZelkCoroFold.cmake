# The clang pass plugin of the sanitizer build (cmake/coro_fold_plugin.cpp): builds it
# at configure time against the LLVM of the compiler, and sets <out_var> to the option that loads
# it, or to nothing (with a notice) where that LLVM's headers are missing (Debian's llvm-19-dev)
# or belong to another version; the build then compiles as before, only slower.
#
# The plugin's file name carries a hash of its source, so that ccache, which hashes the option
# and not the file, compiles again when the plugin changes; the option names it relative to the
# build folder, where Ninja runs every compile, so that checkouts share the cache.
function(zelk_coro_fold_option out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(ZELK_LLVM_CONFIG NAMES llvm-config-${major} llvm-config)
  if(NOT ZELK_LLVM_CONFIG)
    message(STATUS "No llvm-config-${major}: coroutines are compiled without the fold plugin")
    return()
  endif()
  execute_process(COMMAND ${ZELK_LLVM_CONFIG} --version --includedir --cxxflags
    OUTPUT_VARIABLE info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  string(REPLACE "\n" ";" info "${info}")
  list(LENGTH info fields)
  if(NOT rc EQUAL 0 OR fields LESS 3)
    message(STATUS "${ZELK_LLVM_CONFIG} failed: coroutines are compiled without the fold plugin")
    return()
  endif()
  list(GET info 0 version)
  list(GET info 1 includedir)
  list(GET info 2 cxxflags)
  if(NOT version VERSION_EQUAL CMAKE_CXX_COMPILER_VERSION OR NOT EXISTS ${includedir}/llvm/Passes/PassPlugin.h)
    message(STATUS "No LLVM ${CMAKE_CXX_COMPILER_VERSION} headers: coroutines are compiled without the fold plugin")
    return()
  endif()
  set(source ${PROJECT_SOURCE_DIR}/cmake/coro_fold_plugin.cpp)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(SHA256 ${source} sum)
  string(SUBSTRING ${sum} 0 16 sum)
  set(name coro_fold-${sum}.so)
  if(NOT EXISTS ${PROJECT_BINARY_DIR}/${name})
    file(GLOB stale ${PROJECT_BINARY_DIR}/coro_fold-*.so)
    if(stale)
      file(REMOVE ${stale})
    endif()
    separate_arguments(cxxflags UNIX_COMMAND "${cxxflags}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -shared -fPIC -O2 ${cxxflags} ${source}
        -o ${PROJECT_BINARY_DIR}/${name}.tmp
      RESULT_VARIABLE rc ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Building the coroutine fold plugin failed:\n${errors}")
    endif()
    file(RENAME ${PROJECT_BINARY_DIR}/${name}.tmp ${PROJECT_BINARY_DIR}/${name})
  endif()
  set(${out_var} -fpass-plugin=./${name} PARENT_SCOPE)
endfunction()
