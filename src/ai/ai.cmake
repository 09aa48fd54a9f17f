# What src/ai takes from outside src/: the provider library, and the C++
# code of proto/person_models.proto (messages, the gRPC stub and service)
# generated into the build tree and compiled without our warning flags.
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

set(person_models_proto ${CMAKE_CURRENT_LIST_DIR}/proto/person_models.proto)
set(person_models_out ${CMAKE_CURRENT_BINARY_DIR}/ai_proto)
set(person_models_sources
  ${person_models_out}/person_models.pb.cc ${person_models_out}/person_models.pb.h
  ${person_models_out}/person_models.grpc.pb.cc ${person_models_out}/person_models.grpc.pb.h)
add_custom_command(
  OUTPUT ${person_models_sources}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${person_models_out}
  COMMAND ${PROTOC} --proto_path=${CMAKE_CURRENT_LIST_DIR}/proto --cpp_out=${person_models_out}
          --grpc_out=${person_models_out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${person_models_proto}
  DEPENDS ${person_models_proto}
  COMMENT "generating the hosted models' gRPC code")
add_library(tolvane_ai_proto ${person_models_sources})
target_include_directories(tolvane_ai_proto SYSTEM PUBLIC ${person_models_out})
target_link_libraries(tolvane_ai_proto PUBLIC PkgConfig::GRPCPP PkgConfig::PROTOBUF)
target_link_libraries(tolvane_ai PUBLIC nuvix_providers tolvane_ai_proto)

# A benchmark (not a test): time to the first text piece through the local
# bridge and the hosted models, against fakes on this computer.
if(TOLVANE_BENCHMARKS)
  add_executable(ai_first_token_bench ${CMAKE_CURRENT_LIST_DIR}/tests/first_token_bench.cpp)
  target_include_directories(ai_first_token_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(ai_first_token_bench PRIVATE tolvane_ai tolvane_test_support tolvane_warnings)
  tolvane_benchmark(ai_first_token_bench)
endif()
