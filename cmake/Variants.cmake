# Two variants of the program come out of one configure: the release variant,
# built from the ARDOVANE_* cache settings, and the local variant, which talks to
# a loopback server and trusts a CA and signing key made in the build tree. They
# share every object library; only a small settings unit (and the page bundle,
# whose constants name the server) differs.

if(ARDOVANE_DOWNLOAD_SIGNATURES STREQUAL "required")
  set(ARDOVANE_DOWNLOAD_SIGNATURES_REQUIRED true)
  if(ARDOVANE_UPDATE_PUBKEY STREQUAL "")
    message(WARNING "ARDOVANE_DOWNLOAD_SIGNATURES is required but ARDOVANE_UPDATE_PUBKEY is empty: "
                    "the release loader will refuse every download")
  endif()
elseif(ARDOVANE_DOWNLOAD_SIGNATURES STREQUAL "off")
  set(ARDOVANE_DOWNLOAD_SIGNATURES_REQUIRED false)
else()
  message(FATAL_ERROR "ARDOVANE_DOWNLOAD_SIGNATURES must be required or off, not ${ARDOVANE_DOWNLOAD_SIGNATURES}")
endif()

if(ARDOVANE_FIELD_REPORTS STREQUAL "on")
  set(ARDOVANE_FIELD_REPORTS_ON true)
elseif(ARDOVANE_FIELD_REPORTS STREQUAL "off")
  set(ARDOVANE_FIELD_REPORTS_ON false)
else()
  message(FATAL_ERROR "ARDOVANE_FIELD_REPORTS must be on or off, not ${ARDOVANE_FIELD_REPORTS}")
endif()

set(ARDOVANE_LOCAL_PKI ${CMAKE_BINARY_DIR}/local-pki)
if(NOT EXISTS ${ARDOVANE_LOCAL_PKI}/minisign.pub)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/tools/make-local-pki ${ARDOVANE_LOCAL_PKI}
                  RESULT_VARIABLE pki_result)
  if(NOT pki_result EQUAL 0)
    message(FATAL_ERROR "tools/make-local-pki failed")
  endif()
endif()
file(READ ${ARDOVANE_LOCAL_PKI}/minisign.pub.b64 ARDOVANE_LOCAL_PUBKEY)
string(STRIP "${ARDOVANE_LOCAL_PUBKEY}" ARDOVANE_LOCAL_PUBKEY)
# Two more key pairs for the tests of keys that change: spare, which the local
# variants carry as their spare key, and other, the one key of the local
# one-key variant.
foreach(pair spare other)
  if(NOT EXISTS ${ARDOVANE_LOCAL_PKI}/${pair}.pub)
    execute_process(COMMAND minisign -G -W -f -p ${ARDOVANE_LOCAL_PKI}/${pair}.pub -s ${ARDOVANE_LOCAL_PKI}/${pair}.key
                    OUTPUT_QUIET RESULT_VARIABLE key_result)
    if(NOT key_result EQUAL 0)
      message(FATAL_ERROR "minisign -G failed for the local ${pair} key")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 ${ARDOVANE_LOCAL_PKI}/${pair}.pub OUTPUT_VARIABLE key_base64)
  string(TOUPPER ${pair} name)
  set(ARDOVANE_LOCAL_${name}_PUBKEY "${key_base64}")
endforeach()
set(ARDOVANE_LOCAL_SERVER "https://localhost:${ARDOVANE_LOCAL_PORT}")
set(ARDOVANE_LOCAL_MIRRORS "https://localhost:${ARDOVANE_LOCAL_MIRROR_PORT}")

# ardovane_settings(<variant> SERVER <origin> MIRRORS <origins> PUBKEY <text> ROOTS <pem file> [VERSION <v>]
#                   [SPARE_PUBKEYS <text,text,...>])
# defines the library ardovane_settings_<variant>. MIRRORS: comma-separated
# HTTPS origins (scheme, host and port, no path), each a copy of SERVER's tree.
function(ardovane_settings variant)
  cmake_parse_arguments(S "" "SERVER;MIRRORS;PUBKEY;ROOTS;VERSION;SPARE_PUBKEYS" "" ${ARGN})
  set(mirrors "")
  string(REPLACE "," ";" mirror_items "${S_MIRRORS}")
  foreach(mirror IN LISTS mirror_items)
    string(STRIP "${mirror}" mirror)
    string(REGEX REPLACE "/+$" "" mirror "${mirror}")
    if(mirror STREQUAL "")
      continue()
    endif()
    if(NOT mirror MATCHES "^https://[^/?#@ ]+$")
      message(FATAL_ERROR "ARDOVANE_MIRRORS: '${mirror}' is no HTTPS origin (https://host or https://host:port)")
    endif()
    list(APPEND mirrors "${mirror}")
  endforeach()
  list(JOIN mirrors "," ARDOVANE_SETTING_MIRRORS)
  if(S_VERSION)
    set(ARDOVANE_VERSION "${S_VERSION}")
  endif()
  if(NOT EXISTS "${S_ROOTS}")
    message(FATAL_ERROR "ARDOVANE_ROOTS file not found: ${S_ROOTS}")
  endif()
  file(READ "${S_ROOTS}" ARDOVANE_ROOTS_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${S_ROOTS}")
  set(ARDOVANE_SETTING_SERVER "${S_SERVER}")
  set(ARDOVANE_SETTING_PUBKEY "${S_PUBKEY}")
  # Commas only between the keys, no white space: the settings section is
  # read back by the release tools.
  string(REGEX REPLACE "[ \t\r\n]" "" spares "${S_SPARE_PUBKEYS}")
  string(REGEX REPLACE ",+" "," spares "${spares}")
  string(REGEX REPLACE "^,|,$" "" spares "${spares}")
  if(NOT spares MATCHES "^[A-Za-z0-9+/=,]*$")
    message(FATAL_ERROR "ARDOVANE_UPDATE_SPARE_PUBKEYS holds something other than Base64 keys and commas")
  endif()
  set(ARDOVANE_SETTING_SPARE_PUBKEYS "${spares}")
  set(ARDOVANE_SETTING_VARIANT "${variant}")
  configure_file(${CMAKE_SOURCE_DIR}/src/main/settings.cpp.in
                 ${CMAKE_BINARY_DIR}/generated/settings_${variant}.cpp @ONLY)
  add_library(ardovane_settings_${variant} STATIC ${CMAKE_BINARY_DIR}/generated/settings_${variant}.cpp)
  target_include_directories(ardovane_settings_${variant} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

ardovane_settings(release SERVER "${ARDOVANE_SERVER}" MIRRORS "${ARDOVANE_MIRRORS}"
                  PUBKEY "${ARDOVANE_UPDATE_PUBKEY}" SPARE_PUBKEYS "${ARDOVANE_UPDATE_SPARE_PUBKEYS}"
                  ROOTS "${ARDOVANE_ROOTS}")
ardovane_settings(local SERVER "${ARDOVANE_LOCAL_SERVER}" MIRRORS "${ARDOVANE_LOCAL_MIRRORS}"
                  PUBKEY "${ARDOVANE_LOCAL_PUBKEY}" SPARE_PUBKEYS "${ARDOVANE_LOCAL_SPARE_PUBKEY}"
                  ROOTS "${ARDOVANE_LOCAL_PKI}/roots.pem")
# A local loader of the product version that carries the other key alone.
ardovane_settings(local_onekey SERVER "${ARDOVANE_LOCAL_SERVER}" PUBKEY "${ARDOVANE_LOCAL_OTHER_PUBKEY}"
                  ROOTS "${ARDOVANE_LOCAL_PKI}/roots.pem")
# The next release of the local variant, which the update tests offer to it:
# by default the product version with its patch number one higher (3.4.1 ->
# 3.4.2, 3.5.0-rc.1 -> 3.5.1), so that any ARDOVANE_VERSION configures. Its
# AppImage is named by its version like the current one's, so the two must
# differ.
set(ARDOVANE_LOCAL_NEXT_VERSION "" CACHE STRING
    "Version of the local variant's next release (update tests; empty: the product version's patch + 1)")
if(NOT ARDOVANE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "ARDOVANE_VERSION ${ARDOVANE_VERSION} is no semantic version (MAJOR.MINOR.PATCH)")
endif()
math(EXPR ardovane_next_patch "${CMAKE_MATCH_3} + 1")
if(ARDOVANE_LOCAL_NEXT_VERSION STREQUAL "")
  set(ARDOVANE_LOCAL_NEXT_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${ardovane_next_patch}")
elseif(ARDOVANE_LOCAL_NEXT_VERSION STREQUAL ARDOVANE_VERSION)
  # A build tree configured before the default followed the version keeps
  # 3.4.2 in its cache.
  message(WARNING "ARDOVANE_LOCAL_NEXT_VERSION is ARDOVANE_VERSION (${ARDOVANE_VERSION}); the local variant's next "
                  "release is ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${ardovane_next_patch} instead")
  set(ARDOVANE_LOCAL_NEXT_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${ardovane_next_patch}")
endif()
ardovane_settings(local_next SERVER "${ARDOVANE_LOCAL_SERVER}" MIRRORS "${ARDOVANE_LOCAL_MIRRORS}"
                  PUBKEY "${ARDOVANE_LOCAL_PUBKEY}" SPARE_PUBKEYS "${ARDOVANE_LOCAL_SPARE_PUBKEY}"
                  ROOTS "${ARDOVANE_LOCAL_PKI}/roots.pem" VERSION "${ARDOVANE_LOCAL_NEXT_VERSION}")
