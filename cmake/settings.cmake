# Build-time settings of the executable. All are fixed when it is built; none is read at run time.
set(TARNWICK_VERSION "${PROJECT_VERSION}")

# 12-hex source revision: from git when the tree is a checkout, a fixed placeholder otherwise.
if(NOT DEFINED TARNWICK_REVISION)
  execute_process(COMMAND git rev-parse --short=12 HEAD
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rev_rc ERROR_QUIET)
  if(NOT _rev_rc EQUAL 0 OR NOT _rev MATCHES "^[0-9a-f]+$")
    set(_rev "000000000000")
  endif()
  string(SUBSTRING "${_rev}000000000000" 0 12 _rev)
  set(TARNWICK_REVISION "${_rev}" CACHE STRING "Abbreviated source revision (12 hex digits)")
endif()

# Build time, RFC 3339 UTC with whole seconds.
if(NOT DEFINED BUILD_DATE)
  string(TIMESTAMP _now "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(BUILD_DATE "${_now}" CACHE STRING "Build time, RFC 3339 UTC (YYYY-MM-DDTHH:MM:SSZ)")
endif()

set(TARNWICK_UPDATE_URL "https://forge.example.org/api/packages/tarnwick/generic/tarnwick"
    CACHE STRING "Package base URL of the generic package registry that publishes builds")
set(TARNWICK_DEFAULT_FORGEJO_HOST "https://forge.example.org"
    CACHE STRING "Forgejo base URL used when FORGEJO_HOST is unset")
set(TARNWICK_KEL_WEBSITE "https://forge.example.org/tarnwick/kel"
    CACHE STRING "Web address of the companion tool's project, shown in the user agent")
set(KEL_BUILTIN_CLIENT_IDS ""
    CACHE STRING "OAuth client ids of the companion tool on public instances: host=uuid;host=uuid")

if(WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "AMD64|x86_64")
  set(_artifact "tarnwick-windows-x86_64.exe")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(_artifact "tarnwick-linux-x86_64")
else()
  set(_artifact "")
endif()
set(ARTIFACT_NAME "${_artifact}" CACHE STRING "File name of the published build for this platform (empty: none)")

configure_file("${CMAKE_SOURCE_DIR}/cmake/build_info.hpp.in"
               "${CMAKE_BINARY_DIR}/generated/tarnwick/build_info.hpp" @ONLY)
