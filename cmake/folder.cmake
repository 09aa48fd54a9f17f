# tolvane_folder(<name> DEPS <folders...>): the folder src/<name> as the
# static library tolvane_<name> (an interface library while it holds no
# source), linking the libraries of the folders it builds on, plus one test
# binary per tests/*_test.cpp linking only that library. The folders and
# their order come from src/layers.txt.
function(tolvane_folder name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(tests|tools)/")
  set(lib tolvane_${name})
  set(deps "")
  foreach(dep IN LISTS F_DEPS)
    list(APPEND deps tolvane_${dep})
  endforeach()
  if(sources)
    add_library(${lib} ${sources})
    target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${deps} PRIVATE tolvane_warnings)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${deps})
  endif()

  # Tests sit beside their code in tests/ folders (in src/app, one per
  # sub-folder): one binary per test file, named after folder and file.
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(test_targets "")
  foreach(src IN LISTS tests)
    get_filename_component(test ${src} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    string(REGEX REPLACE "/?tests/.*$" "" area "${rel}")
    string(REPLACE "/" "_" area "${area}")
    set(target tolvane_${area}_${test})
    tolvane_add_test(${target} SOURCES ${src} LIBS ${lib} tolvane_test_support)
    list(APPEND test_targets ${target})
  endforeach()
  set(tolvane_${name}_tests ${test_targets} PARENT_SCOPE)
endfunction()
