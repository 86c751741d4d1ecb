# Core modules reach windows and the OS only through src/desktop and src/os.
# Fail the configure step when a source outside src/desktop/gtk (and the
# program entry) includes a GTK, GLib, GDK or WebKit header.
function(vuro_check_layers)
  file(GLOB_RECURSE all_sources RELATIVE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp ${CMAKE_SOURCE_DIR}/src/*.h)
  set(offenders "")
  foreach(src ${all_sources})
    if(src MATCHES "^src/desktop/gtk/" OR src STREQUAL "src/main.cpp")
      continue()
    endif()
    file(STRINGS ${CMAKE_SOURCE_DIR}/${src} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk/|gdk/|glib|gio/|webkit|libsoup|libayatana|X11/)")
    if(hits)
      list(APPEND offenders "${src}: ${hits}")
    endif()
  endforeach()
  if(offenders)
    string(REPLACE ";" "\n  " msg "${offenders}")
    message(FATAL_ERROR "Core sources must not include desktop toolkit headers:\n  ${msg}")
  endif()
endfunction()
