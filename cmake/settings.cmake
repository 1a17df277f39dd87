# Build settings -> generated header. Nothing is read from a file at run time.
#
# VELMORA_PROFILE=dev points every outside address at loopback and builds against the local
# development service; its secrets come from scripts/dev-env (generated per user, never in git).
set(VELMORA_PROFILE "prod" CACHE STRING "prod or dev: default outside addresses")

if(VELMORA_PROFILE STREQUAL "dev")
  set(_env dev)
  set(_domains "https://127.0.0.1:8443")
  # Not the service's own host: pages of the object-storage host are held to stricter rules.
  set(_asset_host "127.0.0.2")
  set(_check_url "http://127.0.0.1:18204/generate_204")
  set(_rule_set "https://127.0.0.1:8443/rule-set/country/")
  set(_dns "127.0.0.1")
  set(_trace4 "https://127.0.0.1:8443/cdn-cgi/trace")
  set(_trace6 "https://[::1]:8443/cdn-cgi/trace")
  # Documentation addresses: a leak probe of a dev or test build never reaches a real host.
  set(_probe4 "203.0.113.53")
  set(_probe6 "2001:db8:53::53")
else()
  set(_env prod)
  set(_domains "")
  set(_asset_host "")
  set(_check_url "http://www.gstatic.com/generate_204")
  set(_rule_set "https://rule-sets.velmora.app/rule-set/country/")
  set(_dns "8.8.4.4")
  set(_trace4 "https://1.1.1.1/cdn-cgi/trace")
  set(_trace6 "https://[2606:4700:4700::1111]/cdn-cgi/trace")
  set(_probe4 "1.1.1.1")
  set(_probe6 "2606:4700:4700::1111")
endif()

set(APP_ENV "${_env}" CACHE STRING "dev or prod")
set(API_DOMAINS "${_domains}" CACHE STRING "Comma-separated https origins of the service")
set(DIRECT_HOSTS "" CACHE STRING "Comma-separated hosts routed outside the tunnel")
set(LINUX_APP_KEY "" CACHE STRING "Application key (Linux builds)")
set(WINDOWS_APP_KEY "" CACHE STRING "Application key (Windows builds)")
set(API_SECRET "" CACHE STRING "Shared request secret, 16 UTF-8 bytes")
set(AD_CHANNEL "" CACHE STRING "Distribution channel")
set(DIRECT_URL_PRIMARY "" CACHE STRING "Optional direct URL")
set(DIRECT_URL_SECONDARY "" CACHE STRING "Optional direct URL")
set(BACKEND_PROFILE "velmora-production" CACHE STRING "Backend profile name")
set(ASSET_STORAGE_HOST "${_asset_host}" CACHE STRING "Object-storage host of the service's web assets")
set(CONNECTIVITY_CHECK_URL "${_check_url}" CACHE STRING "Connectivity-check URL (path /generate_204)")
set(RULE_SET_BASE_URL "${_rule_set}" CACHE STRING "Base URL of binary rule sets (ends in rule-set/country/)")
set(DNS_SERVER "${_dns}" CACHE STRING "DNS server address used by the tunnel")
set(TRACE_URL_IPV4 "${_trace4}" CACHE STRING "Trace endpoint over IPv4")
set(TRACE_URL_IPV6 "${_trace6}" CACHE STRING "Trace endpoint over IPv6")
set(LEAK_PROBE_ADDRESS4 "${_probe4}" CACHE STRING
  "IPv4 address the safety check's leak probes go to (port 53), outside the tunnel")
set(LEAK_PROBE_ADDRESS6 "${_probe6}" CACHE STRING
  "IPv6 address the safety check's leak probes go to (port 53), outside the tunnel")
set(SECURE_WEB_PORT "443" CACHE STRING "Port that counts as the secure web port of the service's public pages")
set(DEV_CA_FILE "" CACHE FILEPATH "PEM of the development CA; embedded and trusted only in dev builds")

# Where the client finds the tunnel helper. Dev builds run from the build tree and take the
# helper beside the running program (empty); any other build takes the installed, root-owned one.
include(GNUInstallDirs)
if(VELMORA_PROFILE STREQUAL "dev")
  set(_helper_path "")
else()
  set(_helper_path "${CMAKE_INSTALL_FULL_LIBEXECDIR}/velmora/OrvikCli")
endif()
set(VELMORA_HELPER_PATH "${_helper_path}" CACHE STRING
  "Absolute path of the installed tunnel helper; empty: beside the running program (dev)")
if(VELMORA_HELPER_PATH AND NOT IS_ABSOLUTE "${VELMORA_HELPER_PATH}")
  message(FATAL_ERROR "VELMORA_HELPER_PATH must be an absolute path")
endif()

# A package is what users install: it takes production settings only, and the settings without a
# production default must be given (packaging/build-package reads them from the environment or a file).
option(VELMORA_PACKAGE "Configure a release build that makes the Debian package" OFF)
if(VELMORA_PACKAGE)
  if(NOT VELMORA_PROFILE STREQUAL "prod" OR NOT APP_ENV STREQUAL "prod")
    message(FATAL_ERROR "A package build needs the production profile: this build directory "
      "has VELMORA_PROFILE=${VELMORA_PROFILE} and APP_ENV=${APP_ENV}. Use a fresh build "
      "directory without the dev arguments (packaging/build-package does).")
  endif()
  if(DEV_CA_FILE)
    message(FATAL_ERROR "A package build must not trust a development CA (DEV_CA_FILE is set)")
  endif()
  if(NOT SECURE_WEB_PORT STREQUAL "443")
    message(FATAL_ERROR "A package build takes public pages on port 443 only (SECURE_WEB_PORT)")
  endif()
  foreach(_v LINUX_APP_KEY API_DOMAINS API_SECRET)
    if("${${_v}}" STREQUAL "")
      message(FATAL_ERROR "A package build needs ${_v}: give it in the environment or in the "
        "settings file of packaging/build-package")
    endif()
  endforeach()
  string(LENGTH "${API_SECRET}" _secret_bytes)
  if(NOT _secret_bytes EQUAL 16)
    message(FATAL_ERROR "API_SECRET must be 16 bytes")
  endif()
  string(REPLACE "," ";" _domain_list "${API_DOMAINS}")
  foreach(_d ${_domain_list})
    string(STRIP "${_d}" _d)
    if(NOT _d MATCHES "^https://[^/]+$")
      message(FATAL_ERROR "API_DOMAINS takes https origins only, not '${_d}'")
    endif()
  endforeach()
  if(NOT VELMORA_HELPER_PATH STREQUAL "${CMAKE_INSTALL_FULL_LIBEXECDIR}/velmora/OrvikCli")
    message(FATAL_ERROR "VELMORA_HELPER_PATH (${VELMORA_HELPER_PATH}) must be where the package "
      "installs the helper: ${CMAKE_INSTALL_FULL_LIBEXECDIR}/velmora/OrvikCli")
  endif()
endif()

if(WIN32)
  set(VELMORA_PLATFORM_NAME "windows")
  set(VELMORA_APP_KEY "${WINDOWS_APP_KEY}")
else()
  set(VELMORA_PLATFORM_NAME "linux")
  set(VELMORA_APP_KEY "${LINUX_APP_KEY}")
endif()

set(VELMORA_DEV_CA_PEM "")
if(APP_ENV STREQUAL "dev" AND DEV_CA_FILE AND EXISTS "${DEV_CA_FILE}")
  file(READ "${DEV_CA_FILE}" VELMORA_DEV_CA_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${DEV_CA_FILE}")
endif()

if(NOT SECURE_WEB_PORT MATCHES "^[0-9]+$" OR SECURE_WEB_PORT LESS 1 OR SECURE_WEB_PORT GREATER 65535)
  message(FATAL_ERROR "SECURE_WEB_PORT must be a port number")
endif()

# Literal addresses only (empty: that family is not probed). Outside production the probes must
# stay on documentation addresses, which no real host answers.
if(NOT LEAK_PROBE_ADDRESS4 MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)?$")
  message(FATAL_ERROR "LEAK_PROBE_ADDRESS4 must be an IPv4 address")
endif()
if(NOT LEAK_PROBE_ADDRESS6 MATCHES "^([0-9A-Fa-f:]*:[0-9A-Fa-f:]*)?$")
  message(FATAL_ERROR "LEAK_PROBE_ADDRESS6 must be an IPv6 address")
endif()
if(VELMORA_PROFILE STREQUAL "dev" OR NOT APP_ENV STREQUAL "prod")
  set(_doc4 "^(192\\.0\\.2|198\\.51\\.100|203\\.0\\.113)\\.")
  if(LEAK_PROBE_ADDRESS4 AND NOT LEAK_PROBE_ADDRESS4 MATCHES "${_doc4}")
    message(FATAL_ERROR "LEAK_PROBE_ADDRESS4 of a dev build must lie in 192.0.2.0/24, "
      "198.51.100.0/24 or 203.0.113.0/24")
  endif()
  if(LEAK_PROBE_ADDRESS6 AND NOT LEAK_PROBE_ADDRESS6 MATCHES "^2001:[dD][bB]8:")
    message(FATAL_ERROR "LEAK_PROBE_ADDRESS6 of a dev build must lie in 2001:db8::/32")
  endif()
endif()

# C++ raw string literals need no escaping as long as the delimiter cannot occur.
foreach(_v APP_ENV API_DOMAINS DIRECT_HOSTS VELMORA_APP_KEY API_SECRET AD_CHANNEL DIRECT_URL_PRIMARY
    DIRECT_URL_SECONDARY BACKEND_PROFILE ASSET_STORAGE_HOST CONNECTIVITY_CHECK_URL RULE_SET_BASE_URL
    DNS_SERVER TRACE_URL_IPV4 TRACE_URL_IPV6 LEAK_PROBE_ADDRESS4 LEAK_PROBE_ADDRESS6
    VELMORA_PLATFORM_NAME VELMORA_DEV_CA_PEM VELMORA_HELPER_PATH)
  if("${${_v}}" MATCHES "\\)velmora\"")
    message(FATAL_ERROR "${_v} contains a forbidden sequence")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/velmora/build_settings.h @ONLY)
add_library(velmora_build_settings INTERFACE)
target_include_directories(velmora_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
