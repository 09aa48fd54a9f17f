# Compiler launcher, linker, warnings and sanitizers shared by every target.

find_program(TOLVANE_CCACHE ccache)
if(TOLVANE_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${TOLVANE_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TOLVANE_CCACHE})
endif()

find_program(TOLVANE_MOLD mold)
if(TOLVANE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Applied to our own targets only (system headers are -isystem and stay quiet).
add_library(tolvane_warnings INTERFACE)
target_compile_options(tolvane_warnings INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  $<$<BOOL:${TOLVANE_WERROR}>:-Werror>)

if(TOLVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tolvane_add_test(<name> SOURCES ... LIBS ...): one GoogleTest binary, its
# cases registered with CTest when the tests run (not at build time, which
# would cost a run of every test binary on each build).
function(tolvane_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main tolvane_warnings)
  set(props ENVIRONMENT "TOLVANE_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
