# The clang pass plugin of the sanitizer build (cmake/coro_fold_plugin.cpp): builds it
# at configure time against the LLVM of the compiler, and sets <out_var> to the option that loads
# it, or to nothing (with a notice) where that LLVM's headers are missing (Debian's llvm-19-dev)
# or belong to another version; the build then compiles as before, only slower.
#
# The plugin's file name carries a hash of its source, so that ccache, which hashes the option
# and not the file, compiles again when the plugin changes; the option names it relative to the
# build folder, where Ninja runs every compile, so that checkouts share the cache.
#
# The plugin knows the awaiters that the precompiled headers define by their names, which a
# library update may change: each configure checks that it still folds their await_ready
# (zelk_coro_fold_folds), and where it does not, warns and builds without it.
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
  zelk_coro_fold_folds(${PROJECT_BINARY_DIR}/${name} folds)
  if(NOT folds)
    return()
  endif()
  set(${out_var} -fpass-plugin=./${name} PARENT_SCOPE)
endfunction()

# Sets <out_var> to whether <plugin> leaves no await_ready call in cmake/coro_fold_probe.cpp,
# compiled at -O0 over its header precompiled with its code (-fpch-codegen, as the build's
# headers are), against the headers installed now; warns, naming each call left, where it
# does. The verdict is kept under a key of the plugin and every header the probe reads, so
# that a configure with nothing changed pays only for listing them (0.2 s; the probe 4 s).
function(zelk_coro_fold_folds plugin out_var)
  set(${out_var} FALSE PARENT_SCOPE)
  set(header ${PROJECT_SOURCE_DIR}/cmake/coro_fold_probe.h)
  set(unit ${PROJECT_SOURCE_DIR}/cmake/coro_fold_probe.cpp)
  set(dir ${PROJECT_BINARY_DIR}/coro_fold_probe)
  set(compile ${CMAKE_CXX_COMPILER} -std=c++2b -O0 -fPIC)
  execute_process(COMMAND ${compile} -x c++-header -M ${header} OUTPUT_VARIABLE deps RESULT_VARIABLE rc
    ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(WARNING "The coroutine fold plugin's probe header does not compile: building without the plugin "
      "(slower, the same code)\n${errors}")
    return()
  endif()
  string(REPLACE "\\\n" " " deps "${deps}")
  string(REGEX REPLACE "^[^:]*:" "" deps "${deps}")
  separate_arguments(deps UNIX_COMMAND "${deps}")
  file(SHA256 ${plugin} key)
  foreach(file IN LISTS deps ITEMS ${unit})
    file(SHA256 ${file} sum)
    string(APPEND key ${sum})
  endforeach()
  string(SHA256 key "${key}")
  if(EXISTS ${dir}/folds-${key})
    set(${out_var} TRUE PARENT_SCOPE)
    return()
  endif()
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  # One after the other (the commands of one execute_process would run side by side).
  set(use_pch -Xclang -include-pch -Xclang ${dir}/probe.pch -S -emit-llvm ${unit})
  foreach(step "-fpch-codegen;-x;c++-header;${header};-o;${dir}/probe.pch" "${use_pch};-o;${dir}/plain.ll"
      "${use_pch};-fpass-plugin=${plugin};-o;${dir}/folded.ll")
    execute_process(COMMAND ${compile} -Xclang -fno-pch-timestamp ${step} RESULT_VARIABLE rc ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
      message(WARNING "The coroutine fold plugin's probe does not compile: building without the plugin "
        "(slower, the same code)\n${errors}")
      return()
    endif()
  endforeach()
  # The probe calls the four awaiters' await_ready without the plugin, and with it none.
  set(pattern "call [^@\n]*@([A-Za-z0-9_]*11await_ready[A-Za-z0-9_]*)")
  file(STRINGS ${dir}/plain.ll plain REGEX "${pattern}")
  file(STRINGS ${dir}/folded.ll left REGEX "${pattern}")
  set(names "")
  foreach(line IN LISTS left)
    string(REGEX MATCH "${pattern}" call "${line}")
    list(APPEND names ${CMAKE_MATCH_1})
  endforeach()
  list(REMOVE_DUPLICATES names)
  if(NOT plain OR names)
    find_program(ZELK_CXXFILT NAMES llvm-cxxfilt-${major} llvm-cxxfilt c++filt)
    if(ZELK_CXXFILT AND names)
      execute_process(COMMAND ${ZELK_CXXFILT} ${names} OUTPUT_VARIABLE names)
    endif()
    if(NOT plain)
      set(names "(the probe calls no await_ready: cmake/coro_fold_probe.cpp no longer tests the plugin)")
    endif()
    message(WARNING "The coroutine fold plugin (cmake/coro_fold_plugin.cpp) no longer folds the await_ready "
      "of these awaiters, whose names a library update may have changed:\n${names}\n"
      "Building without the plugin: the code is the same, its compile slower. Match the names in "
      "KnownConstantReturned to the headers to have it back.")
    return()
  endif()
  file(REMOVE ${dir}/probe.pch ${dir}/plain.ll ${dir}/folded.ll)
  file(TOUCH ${dir}/folds-${key})
  set(${out_var} TRUE PARENT_SCOPE)
endfunction()
