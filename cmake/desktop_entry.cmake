# Run by `cmake --install` (install(CODE) in CMakeLists.txt): writes the desktop
# entry under the prefix this install uses, CMAKE_INSTALL_PREFIX as
# `cmake --install --prefix` sets it, so its Exec line names the program where
# this install puts it, not where the build was configured to go. DESTDIR is
# honoured and the entry is listed in install_manifest.txt as file(INSTALL)
# lists a file. Written straight to its place: an install may run as a user who
# cannot write to the build folder.
#
# Given: VURO_DESKTOP_TEMPLATE (the .desktop.in file), VURO_DESKTOP_NAME (the
# entry's file name), VURO_DESKTOP_BINDIR and VURO_DESKTOP_APPLICATIONS_DIR (as
# the install rules name them: relative to the prefix, or absolute).

# The entry starts the installed program by its full path: a prefix such as
# /opt/... is not on PATH. Quoted as the entry format asks when the path holds
# a character it reserves.
function(vuro_desktop_exec_quote out arg)
  set(quoted "${arg}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  if(arg MATCHES "[ \t\n\r\"'\\><~|&;$*?#()`]")
    # Inside quotes \ " ` $ take a backslash, and the value's own escaping doubles every backslash.
    string(REPLACE "\\" "\\\\\\\\" quoted "${quoted}")
    string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" quoted "${quoted}")
    string(REPLACE "\t" "\\t" quoted "${quoted}")
    string(REPLACE "\n" "\\n" quoted "${quoted}")
    string(REPLACE "\r" "\\r" quoted "${quoted}")
    set(quoted "\"${quoted}\"")
  endif()
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

# An install folder as the install rules treat it: absolute as it stands, else
# under the prefix.
function(vuro_installed_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(NORMAL_PATH full)
  string(REGEX REPLACE "(.)/$" "\\1" full "${full}")
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

vuro_installed_dir(vuro_bindir "${VURO_DESKTOP_BINDIR}")
vuro_installed_dir(vuro_applications "${VURO_DESKTOP_APPLICATIONS_DIR}")
vuro_desktop_exec_quote(VURO_DESKTOP_EXEC "${vuro_bindir}/ombri-vuro")
file(READ "${VURO_DESKTOP_TEMPLATE}" vuro_template)
string(CONFIGURE "${vuro_template}" vuro_entry @ONLY)

set(vuro_entry_path "$ENV{DESTDIR}${vuro_applications}/${VURO_DESKTOP_NAME}")
message(STATUS "Installing: ${vuro_entry_path}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${vuro_applications}")
file(WRITE "${vuro_entry_path}" "${vuro_entry}")
file(CHMOD "${vuro_entry_path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The manifest names installed files as they are without DESTDIR.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vuro_applications}/${VURO_DESKTOP_NAME}")
