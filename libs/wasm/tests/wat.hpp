// Test helper: a module assembled from its text by the system's wat2wasm.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>
#include <testkit/testkit.hpp>

namespace wasm_test {

// `flags`: more of wat2wasm's, such as the proposals the text uses.
inline std::vector<uint8_t> wat(const std::string& text, const std::vector<std::string>& flags = {}) {
  testkit::TempDir dir;
  testkit::write_file(dir / "m.wat", text);
  std::vector<std::string> args{"wat2wasm", "--debug-names", "--no-check"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {(dir / "m.wat").string(), "-o", (dir / "m.wasm").string()});
  auto r = testkit::run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string bytes = testkit::read_file(dir / "m.wasm");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace wasm_test
