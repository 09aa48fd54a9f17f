# What src/vesk takes from outside src/: the vesk runtime, and the C++ code
# of proto/vesk_registry.proto (messages and the gRPC stub of the hub's
# registry) generated into the build tree without our warning flags.
target_link_libraries(tolvane_vesk PUBLIC vesk_runtime)
# The built-in vesks' modules and manifests (vesks/).
target_link_libraries(tolvane_vesk PRIVATE tolvane_builtin_vesks)
# Vesk pictures come over https through libcurl.
find_package(CURL 7.88 REQUIRED)
target_link_libraries(tolvane_vesk PRIVATE CURL::libcurl)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
set(vesk_registry_proto ${CMAKE_CURRENT_LIST_DIR}/proto/vesk_registry.proto)
set(vesk_registry_out ${CMAKE_CURRENT_BINARY_DIR}/vesk_proto)
set(vesk_registry_sources
  ${vesk_registry_out}/vesk_registry.pb.cc ${vesk_registry_out}/vesk_registry.pb.h
  ${vesk_registry_out}/vesk_registry.grpc.pb.cc ${vesk_registry_out}/vesk_registry.grpc.pb.h)
add_custom_command(
  OUTPUT ${vesk_registry_sources}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vesk_registry_out}
  COMMAND ${PROTOC} --proto_path=${CMAKE_CURRENT_LIST_DIR}/proto --cpp_out=${vesk_registry_out}
          --grpc_out=${vesk_registry_out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${vesk_registry_proto}
  DEPENDS ${vesk_registry_proto}
  COMMENT "generating the vesk registry's gRPC code")
add_library(tolvane_vesk_proto ${vesk_registry_sources})
target_include_directories(tolvane_vesk_proto SYSTEM PUBLIC ${vesk_registry_out})
target_link_libraries(tolvane_vesk_proto PUBLIC PkgConfig::GRPCPP PkgConfig::PROTOBUF)
target_link_libraries(tolvane_vesk PUBLIC tolvane_vesk_proto)

# A benchmark (not a test): the built-in installer on an unchanged and on a
# first start, a store save, and pictures taken into a vesk tile.
if(TOLVANE_BENCHMARKS)
  find_package(benchmark REQUIRED)
  add_executable(vesk_host_bench ${CMAKE_CURRENT_LIST_DIR}/tests/installer_bench.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/tests/view_bench.cpp)
  target_link_libraries(vesk_host_bench PRIVATE tolvane_vesk tolvane_test_support benchmark::benchmark tolvane_warnings)
  tolvane_benchmark(vesk_host_bench)
endif()

# The realtime test runs the runtime's counter test guest in real tiles.
if(TARGET vesk_test_guests AND TARGET tolvane_vesk_tile_host_realtime_test)
  add_dependencies(tolvane_vesk_tile_host_realtime_test vesk_test_guests)
  target_compile_definitions(tolvane_vesk_tile_host_realtime_test PRIVATE
    VESK_GUEST_DIR="${CMAKE_BINARY_DIR}/libs/vesk-runtime/fixtures")
endif()
