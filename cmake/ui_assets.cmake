# The page's files (ui/) embedded into the executable, each compressed as one
# brotli stream by halvix_embed_ui (tools/embed_ui.cpp, on libbrotlienc); the
# application decodes a file when the window asks for it (app_config::find_asset).
#
# Every file under ui/ is embedded under its path relative to ui/ ("/index.html",
# "/assets/app.js"), except what only builds or tests the page: hidden files and
# folders, node_modules, test and tool folders, package and tool configuration,
# and documentation. Without a ui/index.html, a placeholder page stands in for it.
#
# The list is taken when CMake configures; a new or removed file under a listed
# folder makes the build configure again (CONFIGURE_DEPENDS), and a changed file
# regenerates the table.

add_executable(halvix_embed_ui ${CMAKE_SOURCE_DIR}/tools/embed_ui.cpp)
target_link_libraries(halvix_embed_ui PRIVATE PkgConfig::BROTLIENC)

set(HALVIX_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(HALVIX_UI_PLACEHOLDER ${CMAKE_SOURCE_DIR}/cmake/ui-placeholder/index.html)
include(${CMAKE_CURRENT_LIST_DIR}/ui_files.cmake)

set(HALVIX_UI_FILES "")
if(IS_DIRECTORY ${HALVIX_UI_DIR})
  halvix_collect_ui_files(${HALVIX_UI_DIR} "" HALVIX_UI_FILES)
endif()
if(NOT "/index.html=${HALVIX_UI_DIR}/index.html" IN_LIST HALVIX_UI_FILES)
  list(APPEND HALVIX_UI_FILES "/index.html=${HALVIX_UI_PLACEHOLDER}")
endif()

set(HALVIX_UI_SOURCES "")
set(HALVIX_UI_LIST_TEXT "")
foreach(item ${HALVIX_UI_FILES})
  string(REGEX REPLACE "^[^=]*=" "" source ${item})
  list(APPEND HALVIX_UI_SOURCES ${source})
  string(APPEND HALVIX_UI_LIST_TEXT "${item}\n")
endforeach()

set(HALVIX_UI_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(HALVIX_UI_LIST ${HALVIX_UI_GENERATED_DIR}/ui_files.txt)
set(HALVIX_UI_TABLE ${HALVIX_UI_GENERATED_DIR}/ui_assets.cpp)
file(MAKE_DIRECTORY ${HALVIX_UI_GENERATED_DIR})
file(CONFIGURE OUTPUT ${HALVIX_UI_LIST} CONTENT "${HALVIX_UI_LIST_TEXT}")

add_custom_command(
  OUTPUT ${HALVIX_UI_TABLE}
  COMMAND halvix_embed_ui ${HALVIX_UI_LIST} ${HALVIX_UI_TABLE}
  DEPENDS halvix_embed_ui ${HALVIX_UI_SOURCES} ${HALVIX_UI_LIST}
  COMMENT "Embedding the page's files"
  VERBATIM)
