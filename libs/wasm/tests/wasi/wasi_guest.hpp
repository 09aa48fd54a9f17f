// Test helper: the WASI test programs the build made, and components
// assembled from their text by the npm tools.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>
#include <testkit/testkit.hpp>

namespace wasi_guest {

// Finds prebuilt WASI guest binaries and turns component text into bytes for the tests. A guest
// that is absent comes back as an unexpected value carrying the reason, so a test can skip with
// that text; a failed assembly is instead recorded as a test failure on the spot and yields an
// empty vector. assemble starts node without looking for the tools first, so callers ask
// assembler_available beforehand and skip with assembler_missing.
inline std::expected<std::vector<uint8_t>, std::string> load(const char* path, const char* why_absent) {
  if (!path[0] || !std::filesystem::exists(path)) return std::unexpected(std::string(why_absent));
  std::string b = testkit::read_file(path);
  return std::vector<uint8_t>(b.begin(), b.end());
}

inline std::expected<std::vector<uint8_t>, std::string> program() {
  return load(TOLVANE_WASI_PROGRAM,
              "the WASI test program was not built (it needs clang with wasi-libc and the npm tools of tools/setup)");
}
inline std::expected<std::vector<uint8_t>, std::string> reactor() {
  return load(TOLVANE_WASI_REACTOR,
              "the WASI test reactor was not built (it needs clang with wasi-libc and the npm tools of tools/setup)");
}

inline std::filesystem::path npm_tools() { return TOLVANE_NPM_TOOLS; }
inline bool assembler_available() {
  return std::filesystem::exists(npm_tools() / "node_modules" / "@bytecodealliance" / "jco-transpile");
}
inline const char* assembler_missing() {
  return "the component assembler is not installed (run tools/setup; it needs node and npm)";
}

inline std::vector<uint8_t> assemble(const std::string& wat) {
  // The script is given only the directory: it picks up 000000.wat there and leaves 000000.wasm,
  // or its complaint in 000000.err. The bytes are read out before dir goes out of scope.
  testkit::TempDir dir;
  testkit::write_file(dir / "000000.wat", wat);
  auto r = testkit::run({"node", (npm_tools() / "assemble.mjs").string(), dir.path().string()});
  if (r.exit_code != 0 || !std::filesystem::exists(dir / "000000.wasm")) {
    ADD_FAILURE() << r.err << testkit::read_file(dir / "000000.err");
    return {};
  }
  std::string b = testkit::read_file(dir / "000000.wasm");
  return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace wasi_guest
