# Refuses includes that break the layer rules in one folder of src/.
#
#   cmake -DROOT=<project root> -DLAYER=<folder of src/, or main> [-DSTAMP=<file>]
#         [-DSYSTEM_HEADERS=ON|OFF] [-DALLOW_LIST=<file>] -P check_layers.cmake
#
# The layers, lowest first: common, domain, platform, infrastructure, application,
# commands, lib; src/main.cpp sits on top of them all. Each uses only itself and
# those below it. The window shell (src/shell/) uses common, domain, platform,
# infrastructure and application, and nothing uses it.
#
# More rules:
# - an include may not climb out of the including file's folder ("../x.hpp",
#   "a/../../x.hpp") nor name an absolute path: headers of another folder are
#   named by their path below src/, where the rules above can see them. A path
#   with ".." that stays inside is checked as the path it comes to;
# - a sealed folder uses no other folder of its own layer: files under
#   src/application/handle/ include from application/ only application/handle/
#   (the application's handle depends on no subsystem of the application);
# - operating-system and C-library headers (POSIX, OpenSSL, libsodium, curl, SQLite,
#   GLib, property lists...) are refused in common, domain, application, commands
#   and lib: such calls belong in platform (or infrastructure) behind an interface.
#   SYSTEM_HEADERS=OFF turns this rule off; the files named in ALLOW_LIST (one path
#   relative to ROOT a line, # starts a comment) are let through;
# - GTK, GDK, WebKit and libsoup headers are refused everywhere but in the shell.
#
# Every refused include is printed as "<file>:<line>: error: ..."; the script then
# fails. On success it touches STAMP.
cmake_minimum_required(VERSION 3.25)

set(order common domain platform infrastructure application commands lib)
set(clean_layers common domain application commands lib)
set(known_folders ${order} shell)
# Folders below a layer that may use nothing else of that layer.
set(sealed_folders application/handle)

if(NOT DEFINED ROOT OR NOT DEFINED LAYER)
  message(FATAL_ERROR "check_layers.cmake needs -DROOT=<project root> and -DLAYER=<layer>")
endif()
if(NOT DEFINED SYSTEM_HEADERS)
  set(SYSTEM_HEADERS ON)
endif()

# The folders this layer may include from.
if(LAYER STREQUAL "main")
  set(allowed ${order})
  set(files ${ROOT}/src/main.cpp)
elseif(LAYER STREQUAL "shell")
  set(allowed common domain platform infrastructure application shell)
  file(GLOB_RECURSE files ${ROOT}/src/shell/*.cpp ${ROOT}/src/shell/*.hpp ${ROOT}/src/shell/*.h)
else()
  list(FIND order ${LAYER} rank)
  if(rank LESS 0)
    message(FATAL_ERROR "check_layers.cmake: unknown layer '${LAYER}' (known: ${order} shell main)")
  endif()
  math(EXPR last "${rank}")
  set(allowed "")
  foreach(i RANGE 0 ${last})
    list(GET order ${i} below)
    list(APPEND allowed ${below})
  endforeach()
  file(GLOB_RECURSE files ${ROOT}/src/${LAYER}/*.cpp ${ROOT}/src/${LAYER}/*.hpp ${ROOT}/src/${LAYER}/*.h)
endif()
list(JOIN order " < " order_text)

set(allow_list "")
if(DEFINED ALLOW_LIST AND EXISTS ${ALLOW_LIST})
  file(STRINGS ${ALLOW_LIST} lines)
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      list(APPEND allow_list ${line})
    endif()
  endforeach()
endif()

set(system_header_regex
  "^(unistd|fcntl|poll|signal|spawn|dirent|pwd|grp|dlfcn|pthread|termios|syslog|netdb|ifaddrs|sodium|sqlite3|idn2|archive|archive_entry|glib|glib-unix|gio|gtk|curl)\\.h$|^csignal$|^(sys|netinet|arpa|linux|openssl|sodium|curl|plist|libsecret|brotli|gio|glib|gobject|gdk|gtk|webkit2|libsoup|JavaScriptCore)/")
set(gtk_header_regex "^(gtk|gdk|webkit2|libsoup|JavaScriptCore|libayatana-appindicator[^/]*)/|^gtk\\.h$")

# The line number of the first line of `content` that is `text`.
function(line_of content text out)
  string(FIND "${content}" "${text}" at)
  if(at LESS 0)
    set(${out} 0 PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${content}" 0 ${at} before)
  string(REGEX MATCHALL "\n" breaks "${before}")
  list(LENGTH breaks count)
  math(EXPR number "${count} + 1")
  set(${out} ${number} PARENT_SCOPE)
endfunction()

set(failures 0)
foreach(file ${files})
  file(RELATIVE_PATH relative ${ROOT} ${file})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  set(content "")
  set(checks_system OFF)
  if(SYSTEM_HEADERS AND LAYER IN_LIST clean_layers)
    set(checks_system ON)
  endif()
  set(allow_listed OFF)
  if(relative IN_LIST allow_list)
    set(allow_listed ON)
  endif()
  set(needs_allowance OFF)
  set(sealed_in "")
  foreach(sealed ${sealed_folders})
    string(FIND "${relative}" "src/${sealed}/" at)
    if(at EQUAL 0)
      set(sealed_in ${sealed})
    endif()
  endforeach()
  foreach(line ${includes})
    string(REGEX MATCH "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]" matched "${line}")
    if(NOT matched)
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    set(problem "")
    # The path the include comes to, "a/../b.hpp" as "b.hpp"; one that climbs out
    # keeps a leading "..".
    cmake_path(SET normal NORMALIZE "${header}")
    string(REGEX MATCH "^[^/]+" folder "${normal}")
    string(REGEX MATCH "^[^/]+" sealed_layer "${sealed_in}")
    if(normal MATCHES "^\\.\\.(/|$)" OR IS_ABSOLUTE "${header}")
      set(problem "${header} leaves the folder of the including file: name a header of another folder by its path below src/")
    elseif(normal MATCHES "/" AND folder IN_LIST known_folders AND NOT folder IN_LIST allowed)
      if(LAYER STREQUAL "main")
        set(problem "src/main.cpp may not include ${header}: nothing includes the window shell")
      elseif(LAYER STREQUAL "shell")
        set(problem "the window shell may not include ${header}: it uses only common, domain, platform, infrastructure and application")
      else()
        set(problem "${LAYER} may not include ${header}: a layer uses only itself and those below it (${order_text})")
      endif()
    elseif(sealed_in AND folder STREQUAL sealed_layer AND NOT normal MATCHES "^${sealed_in}/")
      set(problem "${sealed_in} may not include ${header}: from ${sealed_layer}/ it uses only ${sealed_in}/")
    elseif(header MATCHES "${gtk_header_regex}" AND NOT LAYER STREQUAL "shell")
      set(problem "<${header}> outside src/shell: only the window shell uses GTK and WebKit")
    elseif(checks_system AND header MATCHES "${system_header_regex}")
      set(needs_allowance ON)
      if(NOT allow_listed)
        set(problem "<${header}> in ${LAYER}: operating-system and C-library calls belong in src/platform (or src/infrastructure) behind an interface")
      endif()
    endif()
    if(problem)
      if(content STREQUAL "")
        file(READ ${file} content)
      endif()
      line_of("${content}" "${line}" number)
      message(NOTICE "${relative}:${number}: error: ${problem}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
  if(allow_listed AND checks_system AND NOT needs_allowance)
    message(NOTICE "${relative}: note: on the allow-list of system headers but includes none; take it off the list")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) break the layer rules in src/${LAYER}")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
