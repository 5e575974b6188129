# Runs the icon tool into DIR and checks each file: a PNG of 64 x 64 pixels.
execute_process(COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${TOOL} ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_tray_icons failed: ${rc}")
endif()
foreach(name icon icon_blue icon_green icon_red)
  file(READ ${DIR}/${name}.png head LIMIT 24 HEX)
  # The PNG signature, then the IHDR chunk whose width and height are 64.
  if(NOT head MATCHES "^89504e470d0a1a0a0000000d4948445200000040" OR NOT head MATCHES "00000040$")
    message(FATAL_ERROR "${name}.png is not a 64 x 64 PNG: ${head}")
  endif()
endforeach()
