# The build's layer rules, checked when the project is configured:
#  - core modules reach windows and the OS only through src/desktop and src/os:
#    no source outside src/desktop/gtk (and the program entry) includes a GTK,
#    GLib, GDK or WebKit header;
#  - dependencies run one way: a source includes its own module and the modules
#    listed for it below, never one above it.
# Run on another tree (the check's own tests):
#   cmake -DVURO_LAYERS_ROOT=<dir holding src/> -P cmake/layers.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)
endif()

# Module (a folder under src/, or the program entry) = the modules it may include.
set(VURO_LAYER_EDGES
  "os="
  "url=os"
  "web=os url"
  "net=os url"
  "desktop=os"
  "desktop/fake=os desktop"
  "desktop/gtk=os url desktop"
  "ipc=os url web desktop"
  "shell=os url web net desktop ipc"
  "offline=os url web net desktop ipc"
  "bridge=os url web net desktop"
  "local_ai=os url web net desktop ipc"
  "local=os url web net desktop ipc"
  "updates=os url net ipc"
  "tray=os url web desktop"
  "signin=os url web net desktop ipc"
  "app=os url web net desktop ipc shell offline bridge tray signin local_ai local updates"
  "main.cpp=os url web desktop desktop/gtk app")

# The module of a path below src/ ("desktop/gtk/gtk_view.cpp" -> "desktop/gtk").
function(_vuro_module_of path out)
  string(REGEX MATCH "^[^/]+/[^/]+/" two "${path}")
  string(REGEX REPLACE "/$" "" two "${two}")
  if(two AND " ${_vuro_modules} " MATCHES " ${two} ")
    set(${out} "${two}" PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "^[^/]+/" one "${path}")
  string(REGEX REPLACE "/$" "" one "${one}")
  if(one)
    set(${out} "${one}" PARENT_SCOPE)
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

function(vuro_check_layers root)
  get_filename_component(root "${root}" ABSOLUTE)
  set(_vuro_modules "")
  foreach(edge ${VURO_LAYER_EDGES})
    string(REGEX REPLACE "=.*$" "" module "${edge}")
    string(REGEX REPLACE "^[^=]*=" "" allowed "${edge}")
    list(APPEND _vuro_modules "${module}")
    set(_allowed_${module} "${allowed}")
  endforeach()
  string(REPLACE ";" " " _vuro_modules "${_vuro_modules}")

  file(GLOB_RECURSE all_sources RELATIVE ${root}/src ${root}/src/*.cpp ${root}/src/*.hpp ${root}/src/*.h)
  list(SORT all_sources)
  set(toolkit "")
  set(back_edges "")
  foreach(src ${all_sources})
    set(file "${root}/src/${src}")
    if(NOT src MATCHES "^desktop/gtk/" AND NOT src STREQUAL "main.cpp")
      file(STRINGS ${file} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk/|gdk/|glib|gio/|webkit|libsoup|libayatana|X11/)")
      if(hits)
        list(APPEND toolkit "src/${src}: ${hits}")
      endif()
    endif()

    _vuro_module_of("${src}" module)
    if(NOT " ${_vuro_modules} " MATCHES " ${module} ")
      list(APPEND back_edges "src/${src}: module \"${module}\" has no entry in cmake/layers.cmake")
      continue()
    endif()
    string(STRIP "${module} ${_allowed_${module}}" allowed)
    string(REPLACE " " ";" allowed "${allowed}")
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/[^\"]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" target "${line}")
      _vuro_module_of("${target}" target_module)
      if(NOT " ${_vuro_modules} " MATCHES " ${target_module} ")
        continue()  # not one of our modules (a generated or system header)
      endif()
      list(FIND allowed "${target_module}" found)
      if(found EQUAL -1)
        list(APPEND back_edges
             "src/${src} includes \"${target}\": ${module} may include only ${module} ${_allowed_${module}}")
      endif()
    endforeach()
  endforeach()

  set(msg "")
  if(toolkit)
    string(REPLACE ";" "\n  " lines "${toolkit}")
    string(APPEND msg "Core sources must not include desktop toolkit headers:\n  ${lines}\n")
  endif()
  if(back_edges)
    string(REPLACE ";" "\n  " lines "${back_edges}")
    string(APPEND msg "Module dependencies must run one way (see the table in cmake/layers.cmake):\n  ${lines}\n")
  endif()
  if(msg)
    message(FATAL_ERROR "${msg}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VURO_LAYERS_ROOT)
  vuro_check_layers("${VURO_LAYERS_ROOT}")
endif()
