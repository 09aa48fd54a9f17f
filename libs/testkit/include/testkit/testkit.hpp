// Test helpers: real temporary folders, scoped environment changes and
// running a real child process with its output captured.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes away.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) one environment variable and restores the
// earlier value when it goes away.
class EnvGuard {
public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

struct RunResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH) with the given extra environment
// entries ("NAME=value"; "NAME" alone removes it) and waits for it.
RunResult run(const std::vector<std::string>& argv,
              const std::vector<std::string>& env_changes = {});

// Standards' test data (the WebAssembly suites, the WASI and component-model
// texts) is not part of the checkout. It is looked for in the folder that
// TOLVANE_SHARED names, else in "shared" beside the checkout. Returns the
// path of `subfolder` inside it (empty: the folder itself), or nullopt when
// that is absent.
std::optional<std::filesystem::path> shared_data(const std::filesystem::path& subfolder = {});

// The one sentence a test skips with when shared_data(subfolder) is absent.
std::string shared_data_missing(const std::filesystem::path& subfolder = {});

// A file of the source tree: under TOLVANE_TEST_SOURCE_DIR when the test
// runs under ctest, else in the tree this helper was built from. When it is
// not there, the test program ends with a message naming the file and the
// tree, and a failing status.
std::filesystem::path source_file(const std::filesystem::path& relative);

// The running (or not yet reaped) child processes of `parent` whose system
// name is `name`.
size_t children_named(pid_t parent, std::string_view name);

// The system names of this process's threads, and whether one has `name`.
std::vector<std::string> thread_names();
bool has_thread_named(std::string_view name);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace testkit
