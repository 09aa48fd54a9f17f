// Test helpers: modules assembled from text by the system's wat2wasm, and
// the runtime's log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <testkit/testkit.hpp>
#include <vector>

#include "log.hpp"

namespace vesk_test {

inline std::vector<uint8_t> wat(const std::string& text, const std::vector<std::string>& flags = {}) {
  testkit::TempDir dir;
  testkit::write_file(dir / "m.wat", text);
  std::vector<std::string> argv = {"wat2wasm", (dir / "m.wat").string(), "-o", (dir / "m.wasm").string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto r = testkit::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string bytes = testkit::read_file(dir / "m.wasm");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Collects the runtime's log lines while it lives.
class LogLines {
 public:
  LogLines() {
    vesk::detail::set_log_capture([this](vesk::detail::LogTarget target, vesk::detail::LogLevel, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(vesk::detail::target_name(target)) + " " + std::string(line));
    });
  }
  ~LogLines() { vesk::detail::set_log_capture(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vesk_test
