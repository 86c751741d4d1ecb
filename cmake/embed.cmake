# vuro_embed(target NAMESPACE ns LAUNCHER files... SCRIPTS files...)
# Generates a static library holding each file's bytes. Launcher files become a
# table keyed by "/name"; scripts become one std::string_view each, named after
# the file's stem (shim.js -> shim_js).
function(vuro_embed target)
  cmake_parse_arguments(E "" "NAMESPACE" "LAUNCHER;SCRIPTS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out_cpp ${out_dir}/${target}.cpp)
  set(out_hpp ${out_dir}/${target}.hpp)
  set(inputs "")
  foreach(f ${E_LAUNCHER} ${E_SCRIPTS})
    list(APPEND inputs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  string(REPLACE ";" "|" launcher_arg "${E_LAUNCHER}")
  string(REPLACE ";" "|" scripts_arg "${E_SCRIPTS}")
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND ${CMAKE_COMMAND} -DOUT_CPP=${out_cpp} -DOUT_HPP=${out_hpp} -DNS=${E_NAMESPACE}
            "-DLAUNCHER=${launcher_arg}" "-DSCRIPTS=${scripts_arg}" -DROOT=${CMAKE_CURRENT_SOURCE_DIR}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${inputs} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding built-in files"
    VERBATIM)
  add_library(${target} STATIC ${out_cpp})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
