# One interface target that every target of ours links: warnings, sanitizers and Qt defines.
add_library(quarlo_options INTERFACE)
if(MSVC)
  # /utf-8: the sources and their Chinese texts are UTF-8. C4251: members of exported classes
  # whose types Qt or the standard library export their own way.
  target_compile_options(quarlo_options INTERFACE /W4 /utf-8 /permissive- /Zc:__cplusplus /wd4251)
  if(QUARLO_WARNINGS_AS_ERRORS)
    target_compile_options(quarlo_options INTERFACE /WX)
  endif()
else()
  target_compile_options(quarlo_options INTERFACE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
                                                  -Wold-style-cast -Wcast-align -Woverloaded-virtual)
  if(QUARLO_WARNINGS_AS_ERRORS)
    target_compile_options(quarlo_options INTERFACE -Werror)
  endif()
endif()
target_compile_definitions(quarlo_options INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_URL_CAST_FROM_STRING QT_NO_CAST_FROM_BYTEARRAY
  QT_USE_QSTRINGBUILDER QT_NO_KEYWORDS QT_STRICT_ITERATORS)
if(QUARLO_SANITIZE)
  target_compile_options(quarlo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(quarlo_options INTERFACE -fsanitize=address,undefined)
endif()
# The fuzz build: the core carries coverage instrumentation for libFuzzer; each fuzzer adds
# -fsanitize=fuzzer when it links (fuzz/CMakeLists.txt). clang 14 cannot emit the function
# sanitizer's prologue data for split coroutine functions ("Cannot represent a difference across
# sections"), so that one check of -fsanitize=undefined is left out.
if(QUARLO_FUZZ)
  target_compile_options(quarlo_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                                                  -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quarlo_options INTERFACE -fsanitize=address,undefined)
endif()
# Windows with MinGW: a library of ours exports only what carries its export macro, never
# everything (which would hide a missing macro until an MSVC build): a use of anything unmarked is
# then a link error here too. (Imports of data without an import declaration, which MSVC also
# refuses, are checked by tests/core/test_core_dll.cpp; the C++ runtime's own data needs the
# loader's patching, so it cannot be refused for every program.)
if(MINGW)
  target_link_options(quarlo_options INTERFACE
    "$<$<IN_LIST:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY;MODULE_LIBRARY>:-Wl,--exclude-all-symbols>")
endif()
