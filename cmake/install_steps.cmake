# Steps run by `cmake --install` (install(CODE) in CMakeLists.txt includes this
# file and calls one), where CMAKE_INSTALL_PREFIX is the prefix this install uses,
# as `cmake --install --prefix` sets it, which may not be the configured one.

# path made plain: absolute (a relative one, such as `--prefix relpfx`, taken from
# the folder the install runs in, as file(INSTALL) takes it), separators and dot
# segments folded, no "/" at its end.
function(vuro_plain_path out path)
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# An install folder as the install rules treat it: absolute as it stands, else
# under this install's prefix; absolute either way.
function(vuro_installed_dir out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  vuro_plain_path(dir "${dir}")
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# Run before anything is installed in a build with an absolute folder among the
# program's, its page extension's and its keeper's, and relative ones: the program
# finds the others by relative paths that an absolute folder does not follow, so
# no other prefix than the configured one will do. absolute_dirs: the settings
# that name absolute folders, as text.
function(vuro_refuse_other_prefix configured absolute_dirs)
  vuro_plain_path(configured "${configured}")
  vuro_plain_path(installing "${CMAKE_INSTALL_PREFIX}")
  if(NOT installing STREQUAL configured)
    message(FATAL_ERROR "This build installs only under ${configured}: it was configured with "
      "absolute paths in ${absolute_dirs}, which do not move with the prefix, so the program "
      "installed under ${installing} would not find its files. Configure the build with "
      "CMAKE_INSTALL_PREFIX=${installing} instead.")
  endif()
endfunction()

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

# Writes the desktop entry from template (its @VURO_DESKTOP_EXEC@ the program in
# bindir) as name in applications_dir, both folders as the install rules name
# them, under this install's prefix. DESTDIR is honoured and the entry is listed
# in install_manifest.txt as file(INSTALL) lists a file. Written straight to its
# place: an install may run as a user who cannot write to the build folder.
function(vuro_install_desktop_entry template name bindir applications_dir)
  vuro_installed_dir(bindir "${bindir}")
  vuro_installed_dir(applications_dir "${applications_dir}")
  vuro_desktop_exec_quote(VURO_DESKTOP_EXEC "${bindir}/ombri-vuro")
  file(READ "${template}" text)
  string(CONFIGURE "${text}" entry @ONLY)
  set(path "$ENV{DESTDIR}${applications_dir}/${name}")
  message(STATUS "Installing: ${path}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${applications_dir}")
  file(WRITE "${path}" "${entry}")
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # The manifest names installed files as they are without DESTDIR.
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${applications_dir}/${name}" PARENT_SCOPE)
endfunction()
