# Libraries come from Debian's packages (tools/packages.txt); nothing is
# downloaded at build time.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt 9 CONFIG REQUIRED)
find_package(spdlog 1.10 CONFIG REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)

# toml++ is used in its declarations-only mode and compiled once, in our own
# translation unit, so that floats are written by <charconv> in their
# shortest form (Debian's shared build writes 17 digits).
add_library(tolvane_toml INTERFACE)
target_compile_definitions(tolvane_toml INTERFACE TOML_HEADER_ONLY=0 TOML_FLOAT_CHARCONV=1 TOML_EXCEPTIONS=1)

# Standalone asio is header-only and ships no CMake config.
add_library(tolvane_asio INTERFACE)
target_compile_definitions(tolvane_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tolvane_asio INTERFACE Threads::Threads)
