# One static library per layer of src/ (an interface library while a layer has
# headers only), named halvix_<folder>. Each globs its own folder, so new files
# need no edit, and links the layer right below it (and through it all the lower
# ones). Before a layer compiles, cmake/check_layers.cmake checks its includes:
# an include that runs up a layer (or a system header where none belongs) fails
# the build with the file and line.

option(HALVIX_CHECK_SYSTEM_HEADERS
       "Refuse operating-system and C-library headers in common, domain, application, commands and lib" ON)
set(HALVIX_SYSTEM_HEADER_ALLOW_LIST ${PROJECT_SOURCE_DIR}/cmake/system_header_allow_list.txt)

# halvix_check_includes(<target> <layer> <files>...): the check of <layer>'s
# files, run before <target> builds.
function(halvix_check_includes target layer)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${layer}_includes.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DLAYER=${layer} -DSTAMP=${stamp}
            -DSYSTEM_HEADERS=${HALVIX_CHECK_SYSTEM_HEADERS} -DALLOW_LIST=${HALVIX_SYSTEM_HEADER_ALLOW_LIST}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake ${HALVIX_SYSTEM_HEADER_ALLOW_LIST}
    COMMENT "Checking the includes of src/${layer}"
    VERBATIM)
  add_custom_target(${target}_includes ALL DEPENDS ${stamp})
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    add_dependencies(${target} ${target}_includes)
  endif()
endfunction()

# halvix_layer(<folder> [BELOW <layer target>]): the library of src/<folder>.
function(halvix_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BELOW" "")
  set(dir ${PROJECT_SOURCE_DIR}/src/${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/*.hpp ${dir}/*.h)
  set(target halvix_${folder})
  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR}/src)
  if(arg_BELOW)
    target_link_libraries(${target} ${scope} ${arg_BELOW})
  endif()
  halvix_check_includes(${target} ${folder} ${sources} ${headers})
endfunction()
