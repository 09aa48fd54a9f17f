// Test helper: components assembled from their text by the npm assembler
// that tools/setup installs (tools/npm), many at a time in one process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>
#include <testkit/testkit.hpp>

namespace component_test {

// Turns component text into binaries by handing a directory of numbered files to a Node script and
// collecting what it leaves there. Callers can ask first whether the assembler is installed and
// use the matching message when it is not.
inline std::filesystem::path npm_tools() { return TOLVANE_NPM_TOOLS; }

inline bool assembler_available() {
  return std::filesystem::exists(npm_tools() / "node_modules" / "@bytecodealliance" / "jco-transpile");
}
inline const char* assembler_missing() {
  return "the component assembler is not installed (run tools/setup; it needs node and npm)";
}

// Each text's binary, or the assembler's message.
inline std::vector<std::expected<std::vector<uint8_t>, std::string>> assemble_all(const std::vector<std::string>& texts) {
  // One directory serves the whole batch, so a single node process handles all texts.
  testkit::TempDir dir;
  for (size_t i = 0; i < texts.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%06zu.wat", i);
    testkit::write_file(dir / name, texts[i]);
  }
  auto r = testkit::run({"node", (npm_tools() / "assemble.mjs").string(), dir.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::expected<std::vector<uint8_t>, std::string>> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Rebuilds the input's base name, 000002 for index 2, so results keep the order of the texts.
    char name[32];
    std::snprintf(name, sizeof name, "%06zu", i);
    auto wasm = dir / (std::string(name) + ".wasm");
    if (std::filesystem::exists(wasm)) {
      std::string bytes = testkit::read_file(wasm);
      out.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    } else {
      // A text without a .wasm yields its .err contents, and the others still succeed.
      out.emplace_back(std::unexpected(testkit::read_file(dir / (std::string(name) + ".err"))));
    }
  }
  return out;
}

inline std::vector<uint8_t> assemble(const std::string& text) {
  auto all = assemble_all({text});
  // A failure is recorded without stopping, so the caller then gets an empty vector.
  EXPECT_TRUE(all[0].has_value()) << all[0].error();
  return all[0].value_or(std::vector<uint8_t>{});
}

}  // namespace component_test
