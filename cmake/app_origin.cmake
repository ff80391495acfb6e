# korvi_check_app_origin(<origin>)
# Stops the configure step unless <origin> is an origin the application may be built for: "https://"
# and a host on the default port, or, for a loopback host (127.0.0.1, [::1], localhost) that
# development builds and tests use, "http" or "https" with an optional port. The built-in
# configuration checks the same again when the program starts.
#
# Also runs as a script, for the tests: cmake -DKORVI_APP_ORIGIN=<origin> -P app_origin.cmake
function(korvi_check_app_origin origin)
  set(loopback "(127\\.0\\.0\\.1|\\[::1\\]|localhost)")
  set(port "(:[1-9][0-9]?[0-9]?[0-9]?[0-9]?)?")
  # A host name of letters, digits, hyphens and dots, in lower case as the origin serializes it.
  set(host "[a-z0-9]([a-z0-9.-]*[a-z0-9])?")
  if(origin MATCHES "^https?://${loopback}${port}$")
    return()
  endif()
  if(origin MATCHES "^https://${host}$" AND NOT origin MATCHES "^https://${loopback}$")
    return()
  endif()
  message(FATAL_ERROR "KORVI_APP_ORIGIN \"${origin}\" is not an origin to build for: use https://<host> "
                      "(no port, no path), or http(s) with a port only for 127.0.0.1, [::1] or localhost")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  korvi_check_app_origin("${KORVI_APP_ORIGIN}")
endif()
