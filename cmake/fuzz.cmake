# Fuzz targets are built with clang's libFuzzer (Debian's clang-19), apart
# from the g++ build, and run briefly as a CTest test. A longer run by hand:
#   tools/fuzz-run <build-dir>/fuzz/<name> <seconds> <sources...> -- <include dirs...>
#
# tolvane_add_fuzz_target(<name> SOURCES <files...> INCLUDES <dirs...> [LIBS <system libraries...>] [SECONDS n]
#                         [INPUT_SECONDS n] [SEED <program that fills the corpus folder it is given>])
# INPUT_SECONDS bounds one input's run (default 10): a target whose inputs
# are compiled by the code generator under the sanitizers needs more.
# libs/base, the layer below everything, joins every target on its own.
# tools/fuzz-run compiles each source through ccache into its own object,
# so a run whose sources are unchanged compiles nothing again.
find_program(TOLVANE_CLANG19 clang++-19)
file(GLOB tolvane_fuzz_base_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/libs/base/src/*.cpp)

function(tolvane_add_fuzz_target name)
  cmake_parse_arguments(F "" "SECONDS;INPUT_SECONDS;SEED" "SOURCES;INCLUDES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(TOLVANE_SANITIZE OR NOT TOLVANE_CLANG19)
    return()  # the fuzz build is sanitized already; without clang-19 there is none
  endif()
  set(sources ${F_SOURCES} ${tolvane_fuzz_base_sources})
  list(REMOVE_DUPLICATES sources)
  list(TRANSFORM F_LIBS PREPEND "-l")
  list(APPEND sources ${F_LIBS})
  add_test(NAME fuzz_${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/fuzz-run ${CMAKE_BINARY_DIR}/fuzz/${name} ${F_SECONDS}
            ${sources} -- ${F_INCLUDES} ${CMAKE_SOURCE_DIR}/libs/base/include)
  # The time covers compiling too: on a cold cache and a busy machine the
  # engine's dispatch function alone took over fifteen minutes to compile
  # (a load of 50 on 15 cores), so the bound is for a hung run, not a slow one.
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 2400)
  set(environment)
  if(F_SEED)
    list(APPEND environment TOLVANE_FUZZ_SEED=${F_SEED})
  endif()
  if(F_INPUT_SECONDS)
    list(APPEND environment TOLVANE_FUZZ_INPUT_SECONDS=${F_INPUT_SECONDS})
  endif()
  if(environment)
    set_tests_properties(fuzz_${name} PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()
