// Finding the source tree's files: under the tree ctest names, else in the
// tree the helper was built from; a file in neither ends the test program
// with a message that names it, where a test once crashed on the empty log
// of a server that never started.
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {
namespace {

namespace fs = std::filesystem;

TEST(SourceFile, FindsTheFileInTheNamedTreeOrTheBuiltOne) {
  const char* named = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  ASSERT_NE(named, nullptr) << "run under ctest, which names the tree";
  const fs::path tree = named;
  TempDir copy;
  fs::create_directories(copy / "tests");
  write_file(copy / "tests" / "fixture.txt", "copied\n");
  struct Row {
    std::string name;
    std::optional<std::string> tree;
    std::string relative;
    fs::path expected;
  };
  const std::vector<Row> rows = {
      {"the named tree", copy.path().string(), "tests/fixture.txt", copy / "tests" / "fixture.txt"},
      {"no tree named: the built one", std::nullopt, "libs/testkit/src/testkit.cpp",
       tree / "libs/testkit/src/testkit.cpp"},
      {"an empty name: the built one", "", "libs/testkit/src/testkit.cpp", tree / "libs/testkit/src/testkit.cpp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvGuard env{"TOLVANE_TEST_SOURCE_DIR", row.tree};
    EXPECT_TRUE(fs::equivalent(source_file(row.relative), row.expected));
  }
}

TEST(SourceFileDeathTest, AFileNotInTheTreeEndsTheProgramNamingIt) {
  TempDir elsewhere;
  EnvGuard env{"TOLVANE_TEST_SOURCE_DIR", elsewhere.path().string()};
  EXPECT_EXIT((void)source_file("src/daemon/tests/servers/fake_gate_model.py"), testing::ExitedWithCode(EXIT_FAILURE),
              "testkit :: src/daemon/tests/servers/fake_gate_model.py is not in the source tree at " +
                  elsewhere.path().string());
}

}  // namespace
}  // namespace testkit
