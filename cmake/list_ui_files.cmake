# Prints the files of a ui/ folder that the executable would embed, one
# "/relative/path" a line on standard output.
#   cmake -DUI_DIR=<folder> -P list_ui_files.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/ui_files.cmake)
set(found "")
halvix_collect_ui_files(${UI_DIR} "" found)
set(text "")
foreach(item ${found})
  string(REGEX MATCH "^[^=]*" path "${item}")
  string(APPEND text "${path}\n")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${text}")
