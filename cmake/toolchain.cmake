# Compiler launcher, linker, warnings and sanitizers shared by every target.

find_program(TOLVANE_CCACHE ccache)
if(TOLVANE_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${TOLVANE_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TOLVANE_CCACHE})
endif()

# Debug info stays in a .dwo beside each object instead of being copied into
# every executable that links it, and what still is copied (line tables, the
# name index) is compressed: with well over a hundred test binaries each
# carrying the whole program's debug info, a plain and a sanitizer build took
# more than twenty gigabytes, enough to fill a CI machine's disk. Debuggers
# find the .dwo files by path and read compressed sections as before.
add_compile_options(-gsplit-dwarf)
add_link_options(-Wl,--compress-debug-sections=zlib)

find_program(TOLVANE_MOLD mold)
if(TOLVANE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Applied to our own targets only (system headers are -isystem and stay quiet).
add_library(tolvane_warnings INTERFACE)
target_compile_options(tolvane_warnings INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  $<$<BOOL:${TOLVANE_WERROR}>:-Werror>)
# g++ 12 at -O3 (the Release build) warns inside its own library's string
# and vector code where nothing is wrong: restrict on a string's
# concatenation, maybe-uninitialized on a string's small buffer,
# array-bounds, stringop-overread and stringop-overflow on a vector's
# range insert, use-after-free on a stop token's release. The other
# builds keep the six on, and are clean of them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tolvane_warnings INTERFACE
    "$<$<CONFIG:Release>:-Wno-restrict;-Wno-maybe-uninitialized;-Wno-array-bounds;-Wno-stringop-overread;-Wno-stringop-overflow;-Wno-use-after-free>")
endif()

# TOLVANE_SANITIZE: ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; thread with ThreadSanitizer alone, which
# cannot share a program with AddressSanitizer (both own the shadow memory
# and the allocator), so flags that would mix them in stop the
# configuration. Every library of ours is compiled with the chosen one;
# the system's (libstdc++, the picture decoders, FreeType) are not, and
# ThreadSanitizer sees their locks through its interceptors only.
string(TOUPPER "${TOLVANE_SANITIZE}" tolvane_sanitize)
if(tolvane_sanitize STREQUAL "THREAD")
  set(TOLVANE_SANITIZE_THREAD ON)
  foreach(flags IN ITEMS CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS
                         CMAKE_MODULE_LINKER_FLAGS)
    if("${${flags}}" MATCHES "-fsanitize=[a-z,]*(address|leak|memory)")
      message(FATAL_ERROR "TOLVANE_SANITIZE=thread cannot be combined with ${CMAKE_MATCH_1} sanitizer flags in ${flags}")
    endif()
  endforeach()
  # -O2 whatever the build type: the race checks slow each memory access
  # several times over, and without optimisation the racing tests would
  # take minutes (-O1 also brings g++'s false maybe-uninitialized warnings
  # about std::optional). Assertions stay on in a Debug build.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O2)
  add_link_options(-fsanitize=thread)
elseif(tolvane_sanitize MATCHES "^(ON|YES|TRUE|Y|1)$")
  set(TOLVANE_SANITIZE_THREAD OFF)
  set(TOLVANE_SANITIZE_ADDRESS ON)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(tolvane_sanitize MATCHES "^(OFF|NO|FALSE|N|0|)$")
  set(TOLVANE_SANITIZE_THREAD OFF)
else()
  message(FATAL_ERROR "TOLVANE_SANITIZE is OFF, ON (address and undefined) or thread, not ${TOLVANE_SANITIZE}")
endif()

# The tests of threads racing that the thread sanitizer build runs (make
# test-tsan): tolvane_tsan_cases adds each binary's cases to it.
if(TOLVANE_SANITIZE_THREAD)
  add_custom_target(tolvane_tsan_tests)
endif()

# tolvane_add_test(<name> SOURCES ... LIBS ... [SHARED_DATA <subfolder>]):
# one GoogleTest binary, its cases registered with CTest when the tests run
# (not at build time, which would cost a run of every test binary on each
# build).
#
# SHARED_DATA names the folder of standards' data (testkit::shared_data)
# from which the binary makes its list of cases: one case per file when the
# folder is there, one that skips with the message when it is not. CTest
# lists the cases again only when the binary changes, so a list made with
# the folder present would, after the folder went (or TOLVANE_SHARED
# changed), run cases that no longer exist and pass them without running
# anything. A script run before the list is read makes it anew whenever
# the folder's presence or place differs from when it was made.
#
# NO_LEAK_CHECK turns the leak checker off for the binary in the address
# sanitizer build (address and undefined-behaviour checks stay on): for
# programs whose checker's own tracer dies at exit on a loaded machine.
function(tolvane_add_test name)
  cmake_parse_arguments(T "NO_LEAK_CHECK" "SHARED_DATA" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main tolvane_warnings)
  set(props ENVIRONMENT "TOLVANE_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_NO_LEAK_CHECK AND TOLVANE_SANITIZE_ADDRESS)
    # A later flag in ASAN_OPTIONS wins over an earlier one.
    list(APPEND props ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0")
  endif()
  if(T_SHARED_DATA)
    cmake_path(GET CMAKE_SOURCE_DIR PARENT_PATH beside)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_shared_data.cmake)
    file(WRITE ${script} "\
# Made by tolvane_add_test: lists the cases of ${name} again when the
# standards' data it reads (${T_SHARED_DATA}) came, went or moved.
if(NOT \"\$ENV{TOLVANE_SHARED}\" STREQUAL \"\")
  set(dir \"\$ENV{TOLVANE_SHARED}\")
else()
  set(dir \"${beside}/shared\")
endif()
set(state absent)
if(IS_DIRECTORY \"\${dir}/${T_SHARED_DATA}\")
  set(state \"\${dir}\")
endif()
set(stamp \"${CMAKE_CURRENT_BINARY_DIR}/${name}_shared_data.txt\")
set(old \"\")
if(EXISTS \"\${stamp}\")
  file(READ \"\${stamp}\" old)
endif()
if(NOT old STREQUAL state)
  file(GLOB stale \"${CMAKE_CURRENT_BINARY_DIR}/${name}*_tests.cmake\")
  if(stale)
    file(REMOVE \${stale})
  endif()
  file(WRITE \"\${stamp}\" \"\${state}\")
endif()
")
    # Before the list of cases is read (gtest_discover_tests adds that next).
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
  # The thread sanitizer build registers only the cases named for it.
  if(TOLVANE_SANITIZE_THREAD)
    set_target_properties(${name} PROPERTIES TOLVANE_TEST_ENVIRONMENT "TOLVANE_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
  endif()
endfunction()

# tolvane_tsan_cases(<test binary> <filter>): the cases of a binary made by
# tolvane_add_test whose real threads race one another, in GoogleTest's
# filter form ("Suite.Case:Suite.*"). The thread sanitizer build builds the
# binary with tolvane_tsan_tests and registers those cases, labelled tsan;
# other builds run them with the rest, as before. Kept to cheap cases: the
# whole run has to stay within a few minutes.
function(tolvane_tsan_cases name filter)
  if(NOT TOLVANE_SANITIZE_THREAD)
    return()
  endif()
  get_target_property(environment ${name} TOLVANE_TEST_ENVIRONMENT)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}" TEST_LIST ${name}_tsan_cases
                       PROPERTIES ENVIRONMENT "${environment}" LABELS tsan)
  add_dependencies(tolvane_tsan_tests ${name})
endfunction()
