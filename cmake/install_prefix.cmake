# Run by `cmake --install` (install(CODE) in CMakeLists.txt) before anything is
# installed, in a build with an absolute install folder among the program's, its
# page extension's and its keeper's: the program finds the others by relative paths
# that an absolute folder does not follow, so the install is refused under any
# other prefix than the configured one.
#
# Given: VURO_CONFIGURED_PREFIX, VURO_ABSOLUTE_INSTALL_DIRS (the settings that
# name absolute folders, as text).

function(vuro_plain_prefix out path)
  cmake_path(NORMAL_PATH path)
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

vuro_plain_prefix(vuro_configured "${VURO_CONFIGURED_PREFIX}")
vuro_plain_prefix(vuro_installing "${CMAKE_INSTALL_PREFIX}")
if(NOT vuro_installing STREQUAL vuro_configured)
  message(FATAL_ERROR "This build installs only under ${vuro_configured}: it was configured with "
    "absolute paths in ${VURO_ABSOLUTE_INSTALL_DIRS}, which do not move with the prefix, so the program "
    "installed under ${vuro_installing} would not find its files. Configure the build with "
    "CMAKE_INSTALL_PREFIX=${vuro_installing} instead.")
endif()
