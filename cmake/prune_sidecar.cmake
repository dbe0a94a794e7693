# Leaves only the run-time packages in a staged copy of the sidecar:
# its development tools (the type checker and its type definitions) stay in
# the source folder.
#   cmake -DNPM=<npm> -DDIR=<staged folder with package.json, the lock file and node_modules> -P prune_sidecar.cmake
if(NOT NPM OR NOT IS_DIRECTORY "${DIR}/node_modules")
  message(FATAL_ERROR "prune_sidecar.cmake needs NPM and DIR")
endif()
execute_process(
  COMMAND "${NPM}" prune --omit=dev --offline --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm prune failed in ${DIR}")
endif()
# A scope folder whose packages were all for development is left empty.
file(GLOB scopes LIST_DIRECTORIES true "${DIR}/node_modules/@*")
foreach(scope IN LISTS scopes)
  file(GLOB left "${scope}/*")
  if(IS_DIRECTORY "${scope}" AND NOT left)
    file(REMOVE_RECURSE "${scope}")
  endif()
endforeach()
