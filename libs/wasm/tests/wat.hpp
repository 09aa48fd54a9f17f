// Test helper: a module assembled from its text by the system's wat2wasm.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>
#include <testkit/testkit.hpp>

namespace wasm_test {

inline std::vector<uint8_t> wat(const std::string& text) {
  testkit::TempDir dir;
  testkit::write_file(dir / "m.wat", text);
  auto r = testkit::run({"wat2wasm", "--debug-names", "--no-check", (dir / "m.wat").string(), "-o", (dir / "m.wasm").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string bytes = testkit::read_file(dir / "m.wasm");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace wasm_test
