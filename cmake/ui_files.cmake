# Which files of ui/ the executable embeds: every file except hidden files and
# folders, the folders of packages, tests and tool output, package and tool
# configuration, test files and documentation. Each entry of the list is
# "/relative/path=/absolute/source".
if(CMAKE_SCRIPT_MODE_FILE)
  set(HALVIX_UI_GLOB_DEPENDS "")
else()
  set(HALVIX_UI_GLOB_DEPENDS CONFIGURE_DEPENDS)
endif()

set(HALVIX_UI_SKIPPED_FOLDERS node_modules test tests e2e coverage test-results playwright-report screenshots)
set(HALVIX_UI_SKIPPED_FILES package.json package-lock.json npm-shrinkwrap.json tsconfig.json jsconfig.json)

function(halvix_collect_ui_files dir relative out_var)
  set(found ${${out_var}})
  file(GLOB entries LIST_DIRECTORIES true ${HALVIX_UI_GLOB_DEPENDS} "${dir}/*")
  list(SORT entries)
  foreach(entry ${entries})
    get_filename_component(name ${entry} NAME)
    if(name MATCHES "^\\.")
      continue()
    endif()
    if(IS_DIRECTORY ${entry})
      if(NOT name IN_LIST HALVIX_UI_SKIPPED_FOLDERS)
        halvix_collect_ui_files(${entry} "${relative}/${name}" found)
      endif()
      continue()
    endif()
    if(name IN_LIST HALVIX_UI_SKIPPED_FILES
       OR name MATCHES "\\.(md|markdown)$"
       OR name MATCHES "\\.(test|spec)\\.[A-Za-z0-9]+$"
       OR name MATCHES "\\.config\\.[A-Za-z0-9]+$")
      continue()
    endif()
    list(APPEND found "${relative}/${name}=${entry}")
  endforeach()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

