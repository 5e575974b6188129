# gtkmm-4.0 for the widget kit, once per build. Its flags for the x87 unit (-msse and the like)
# are dropped: every target shares the precompiled header, which is built without them, and
# x86-64 uses SSE for floating point anyway.
# A GTK library's pkg-config target without those flags.
function(zelk_drop_x87_flags target)
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  list(REMOVE_ITEM options -mfpmath=sse -msse -msse2)
  set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()
if(NOT TARGET PkgConfig::GTKMM4)
  pkg_check_modules(GTKMM4 REQUIRED IMPORTED_TARGET GLOBAL gtkmm-4.0)
  zelk_drop_x87_flags(PkgConfig::GTKMM4)
endif()
# The directory's targets compile against the precompiled header that holds gtkmm as well, once
# its CMakeLists.txt has made them.
if(TARGET zelk_gtk_pch)
  cmake_language(DEFER CALL zelk_use_gtk_pch)
endif()
