# Writes the manual page of quarlo-cli (and its gzip form) from the built program's own texts:
# `--version`, `--help` and `<command> --help` for every command that `--help` lists. The page
# adds headings and nothing that the program does not say itself.
#
# cmake -DPROGRAM=<quarlo-cli> -DOUTPUT=<quarlo-cli.1> [-DLSAN_SUPPRESSIONS=<file>] -P manual_page.cmake

if(NOT PROGRAM OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DPROGRAM=<quarlo-cli> -DOUTPUT=<page> -P manual_page.cmake")
endif()
# A sanitized build (the ci preset) checks leaks at exit, with the tests' suppressions.
if(LSAN_SUPPRESSIONS)
  set(ENV{LSAN_OPTIONS} "suppressions=${LSAN_SUPPRESSIONS}")
endif()

function(program_text out)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} ${ARGN} failed (${result}): ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The text as lines of a no-fill block: backslashes escaped, and a line that starts with a period
# or an apostrophe (a request to troff) kept as text.
function(roff_block out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

program_text(version --version)
string(STRIP "${version}" version)
program_text(overview --help)

# The commands are the two-space indented words of the overview's block after "命令：".
string(FIND "${overview}" "命令：\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${PROGRAM} --help lists no commands")
endif()
string(SUBSTRING "${overview}" ${start} -1 block)
string(FIND "${block}" "\n\n" end)
string(SUBSTRING "${block}" 0 ${end} block)
string(REGEX MATCHALL "\n  [a-z]+ " command_lines "${block}")
set(commands)
foreach(line IN LISTS command_lines)
  string(STRIP "${line}" command)
  list(APPEND commands "${command}")
endforeach()
if(NOT commands)
  message(FATAL_ERROR "${PROGRAM} --help lists no commands")
endif()

roff_block(body "${overview}")
set(page ".\\\" Written from the output of ${version} --help; do not edit.\n")
string(APPEND page ".TH QUARLO-CLI 1 \"\" \"${version}\" \"鲸梭快传\"\n")
string(APPEND page ".SH NAME\nquarlo-cli \\- 鲸梭快传\n")
string(APPEND page ".SH SYNOPSIS\n${body}")
string(APPEND page ".SH COMMANDS\n")
foreach(command IN LISTS commands)
  program_text(help ${command} --help)
  roff_block(body "${help}")
  string(APPEND page ".SS ${command}\n${body}")
endforeach()
file(WRITE "${OUTPUT}" "${page}")

# Debian installs manual pages compressed, without a name or time stamp in the header.
find_program(GZIP_TOOL gzip REQUIRED)
execute_process(COMMAND "${GZIP_TOOL}" -9 -n -c "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip ${OUTPUT} failed (${result})")
endif()
