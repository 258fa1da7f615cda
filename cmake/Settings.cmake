# Build-time settings of the program, written into one generated header.
set(QUARLO_SERVICE_ROOT "" CACHE STRING "HTTPS root address of the extraction service, for example https://example.com/")
set(QUARLO_STORAGE_DOMAIN "baidupcs.com" CACHE STRING "Netdisk storage domain")
set(QUARLO_STORAGE_PORT "443" CACHE STRING "Port that storage addresses must use")
set(QUARLO_SHARE_HOST "pan.baidu.com" CACHE STRING "Host of share pages, also the default user agent")
set(QUARLO_EXTRA_CA_FILE "" CACHE FILEPATH "A PEM root certificate trusted in addition to the system's")
option(QUARLO_TRUST_DEV_CA "Trust the generated local CA (development builds only)" OFF)

if(QUARLO_SERVICE_ROOT STREQUAL "")
  message(FATAL_ERROR "QUARLO_SERVICE_ROOT is not set: give the service's HTTPS root address, "
                      "for example -DQUARLO_SERVICE_ROOT=https://service.example/ (or use the dev preset)")
endif()
if(NOT QUARLO_SERVICE_ROOT MATCHES "^https://[^/?#@]+/$")
  message(FATAL_ERROR "QUARLO_SERVICE_ROOT must be an HTTPS root address such as https://service.example/")
endif()

set(_ca_file "${QUARLO_EXTRA_CA_FILE}")
if(_ca_file STREQUAL "" AND QUARLO_TRUST_DEV_CA)
  set(_ca_file ${QUARLO_CERT_DIR}/ca.pem)
endif()
set(QUARLO_EXTRA_CA_PEM "")
if(NOT _ca_file STREQUAL "")
  file(READ ${_ca_file} QUARLO_EXTRA_CA_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ca_file})
endif()
# The version's text form, as the version blocks and --version show it: 1.1.8+15.
set(QUARLO_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}+${PROJECT_VERSION_TWEAK}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/buildsettings.h.in ${CMAKE_BINARY_DIR}/generated/buildsettings.h @ONLY)
