# Fuzz targets are built with clang's libFuzzer (Debian's clang-19), apart
# from the g++ build, and run briefly as a CTest test. A longer run by hand:
#   tools/fuzz-run <build-dir>/fuzz/<name> <seconds> <sources...> -- <include dirs...>
#
# tolvane_add_fuzz_target(<name> SOURCES <files...> INCLUDES <dirs...> [SECONDS n])
find_program(TOLVANE_CLANG19 clang++-19)

function(tolvane_add_fuzz_target name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;INCLUDES" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(TOLVANE_SANITIZE OR NOT TOLVANE_CLANG19)
    return()  # the fuzz build is sanitized already; without clang-19 there is none
  endif()
  add_test(NAME fuzz_${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/fuzz-run ${CMAKE_BINARY_DIR}/fuzz/${name} ${F_SECONDS}
            ${F_SOURCES} -- ${F_INCLUDES})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
