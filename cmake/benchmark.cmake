# The list of benchmarks that tools/run-benchmarks (make bench) runs: every
# benchmark program names itself here with the arguments it runs with, and
# the build writes them all to <build>/benchmarks.txt, so the runner never
# keeps a list of its own that a new benchmark could be missing from.
#
# tolvane_benchmark(<target> [ARGS <argument>...])
#   Names an executable target as a benchmark. Arguments may be generator
#   expressions; a second call for the same target appends its arguments
#   (a module list that grows as more of the build is known).
#
# An executable whose name has "bench" as one of its "_"-separated words and
# that is not named here stops the configuration: it would never be run.

function(tolvane_benchmark target)
  cmake_parse_arguments(B "" "" "ARGS" ${ARGN})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "tolvane_benchmark: ${target} is not a target")
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVANE_BENCHMARKS_NAMED ${target})
  set_property(TARGET ${target} APPEND PROPERTY TOLVANE_BENCHMARK_ARGS ${B_ARGS})
endfunction()

function(tolvane_collect_executables folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    tolvane_collect_executables(${child} child_found)
    list(APPEND found ${child_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once, at the end of the top level: checks that no benchmark went
# unnamed and writes the list, one benchmark a line: its name, its program
# and its arguments, separated by tabs.
function(tolvane_write_benchmark_list)
  get_property(named GLOBAL PROPERTY TOLVANE_BENCHMARKS_NAMED)
  list(REMOVE_DUPLICATES named)
  tolvane_collect_executables(${CMAKE_SOURCE_DIR} executables)
  foreach(target IN LISTS executables)
    if(target MATCHES "(^|_)bench(_|$)" AND NOT target IN_LIST named)
      message(FATAL_ERROR "${target} looks like a benchmark but make bench would never run it: "
                          "name it with tolvane_benchmark(${target}) where it is made")
    endif()
  endforeach()
  set(content "")
  foreach(target IN LISTS named)
    get_target_property(arguments ${target} TOLVANE_BENCHMARK_ARGS)
    set(line "${target}\t$<TARGET_FILE:${target}>")
    if(arguments)
      foreach(argument IN LISTS arguments)
        string(APPEND line "\t${argument}")
      endforeach()
    endif()
    string(APPEND content "${line}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/benchmarks.txt CONTENT "${content}")
endfunction()
