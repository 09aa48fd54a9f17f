# The window tests' vesk: the tapper guest built for wasm32 by the system
# clang, in two builds that tell themselves apart by a corner's colour,
# beside its manifest. Without clang the tests that need it skip.
find_program(TOLVANE_TAPPER_CLANG NAMES clang clang-19 clang-14)
set(tapper_dir ${CMAKE_CURRENT_BINARY_DIR}/vesk_fixtures)
set(tapper_source ${CMAKE_CURRENT_LIST_DIR}/guests/tapper.c)
if(TOLVANE_TAPPER_CLANG AND TARGET tolvane_app_vesk_vesk_window_test)
  set(tapper_outputs)
  foreach(build IN ITEMS 1 2)
    set(out ${tapper_dir}/tapper${build}.wasm)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${tapper_dir}
      COMMAND ${TOLVANE_TAPPER_CLANG} --target=wasm32 -O2 -ffreestanding -nostdlib -DTAPPER_BUILD=${build}
              -Wl,--no-entry -o ${out} ${tapper_source}
      DEPENDS ${tapper_source}
      COMMENT "vesk test guest tapper${build}.wasm"
      VERBATIM)
    list(APPEND tapper_outputs ${out})
  endforeach()
  add_custom_target(tolvane_tapper_guest DEPENDS ${tapper_outputs})
  add_dependencies(tolvane_app_vesk_vesk_window_test tolvane_tapper_guest)
  target_compile_definitions(tolvane_app_vesk_vesk_window_test PRIVATE
    TAPPER_WASM_DIR="${tapper_dir}" TAPPER_MANIFEST="${CMAKE_CURRENT_LIST_DIR}/fixtures/tapper/vesk.json")
endif()

# The built-in vesks' modules (vesks/) for the window test that runs them.
if(TARGET tolvane_app_vesk_builtin_window_test AND TOLVANE_BUILT_VESK_MODULES)
  target_compile_definitions(tolvane_app_vesk_builtin_window_test PRIVATE
    BUILTIN_VESK_MODULES="${TOLVANE_BUILT_VESK_MODULES}" BUILTIN_VESK_SOURCES="${CMAKE_SOURCE_DIR}/vesks")
  add_dependencies(tolvane_app_vesk_builtin_window_test tolvane_builtin_vesks)
endif()
