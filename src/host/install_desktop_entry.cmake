# Run by `cmake --install`: writes the desktop entry that makes the installed program the handler
# of quarlodl: links, and registers it when the desktop tools are there. The entry names the
# program by its final path, known only at install time (the prefix may be given on the command
# line), hence this script instead of a file configured at build time.
#
# Expects QUARLO_DESKTOP_TEMPLATE; CMAKE_INSTALL_PREFIX is the one of this install.

set(executable "${CMAKE_INSTALL_PREFIX}/bin/quarlo_downloader")
# Exec quoting of the Desktop Entry Specification, used only where a reserved character needs it
# (the generic xdg-open of xdg-utils 1.1 cannot read a quoted program): inside double quotes,
# backslash, double quote, backquote and dollar take a backslash; then the value itself escapes
# its backslashes again. A literal percent sign is doubled in either form.
set(quoted "${executable}")
set(needs_quotes FALSE)
foreach(reserved " " "\t" "\n" "\"" "'" "\\" ">" "<" "~" "|" "&" ";" "$" "*" "?" "#" "(" ")" "`")
  string(FIND "${executable}" "${reserved}" at)
  if(NOT at EQUAL -1)
    set(needs_quotes TRUE)
  endif()
endforeach()
if(needs_quotes)
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(quoted "\"${quoted}\"")
endif()
string(REPLACE "%" "%%" QUARLO_DESKTOP_EXEC "${quoted}")

set(applications "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
set(entry "${applications}/quarlo-downloader.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${QUARLO_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")

# A staged install (DESTDIR) is registered by the package's own scripts on the target system.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
find_program(QUARLO_UPDATE_DESKTOP_DATABASE update-desktop-database)
if(QUARLO_UPDATE_DESKTOP_DATABASE)
  execute_process(COMMAND "${QUARLO_UPDATE_DESKTOP_DATABASE}" "${applications}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(STATUS "update-desktop-database ${applications} failed (${result}); not registered")
  endif()
endif()
find_program(QUARLO_XDG_MIME xdg-mime)
if(QUARLO_XDG_MIME)
  execute_process(COMMAND "${QUARLO_XDG_MIME}" default quarlo-downloader.desktop x-scheme-handler/quarlodl
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(STATUS "xdg-mime default for x-scheme-handler/quarlodl failed (${result}); not registered")
  endif()
else()
  message(STATUS "xdg-mime not found: x-scheme-handler/quarlodl left to the desktop's own lookup")
endif()
