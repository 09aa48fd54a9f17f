// Which vesk a dropped or named path stands for, on real files.
#include "app/vesk/vesk_host.hpp"

#include <gtest/gtest.h>

#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {
namespace fs = std::filesystem;

// Builds a small tree in which only "app" holds a vesk.json, asks vesk_source_of about each path,
// and compares the answer's folder and module with the expected source.
TEST(VeskSourceOf, PathsAndTheVeskTheyOpen) {
  testkit::TempDir dir;
  // Resolved first because the expected folders are built from it: a temporary folder reached
  // through a symbolic link could otherwise be spelled differently from the answer.
  const fs::path app = fs::canonical(dir.path()) / "app";
  fs::create_directories(app / "dist");
  fs::create_directories(dir / "loose" / "dist");
  fs::create_directories(dir / "empty");
  testkit::write_file(app / "vesk.json", "{}");
  testkit::write_file(app / "app.wasm", "m");
  testkit::write_file(app / "notes.txt", "t");
  // One folder below the manifest and in upper case: it still leads to "app", but with no module
  // named, unlike app.wasm beside the manifest.
  testkit::write_file(app / "dist" / "app.WASM", "m");
  testkit::write_file(dir / "loose" / "x.wasm", "m");
  testkit::write_file(dir / "loose" / "dist" / "y.wasm", "m");
  // To std::filesystem this whole name is the stem and the extension is empty, so it opens nothing
  // even with a manifest beside it.
  testkit::write_file(app / ".wasm", "m");

  struct Case {
    fs::path path;
    std::optional<LocalVeskSource> source;
  };
  const std::vector<Case> cases = {
      {app, LocalVeskSource{app, std::nullopt}},
      {fs::path(app.string() + "/"), LocalVeskSource{app, std::nullopt}},
      {app / "vesk.json", LocalVeskSource{app, std::nullopt}},
      {app / "app.wasm", LocalVeskSource{app, app / "app.wasm"}},
      {app / "dist" / "app.WASM", LocalVeskSource{app, std::nullopt}},
      {app / "notes.txt", std::nullopt},
      {app / ".wasm", std::nullopt},
      {dir / "loose" / "x.wasm", std::nullopt},
      {dir / "loose" / "dist" / "y.wasm", std::nullopt},
      {dir / "empty", std::nullopt},
      {dir / "missing", std::nullopt},
      {fs::path("vesk.json"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto found = vesk_source_of(c.path);
    // Fatal, so the dereference of c.source below can't meet an empty one.
    ASSERT_EQ(found.has_value(), c.source.has_value());
    if (found) {
      EXPECT_TRUE(*found == *c.source) << found->folder;
    }
  }
  // A doubled or trailing separator names the same vesk.
  EXPECT_TRUE((LocalVeskSource{app, std::nullopt} == LocalVeskSource{fs::path(app.string() + "//"), std::nullopt}));
  EXPECT_FALSE((LocalVeskSource{app, std::nullopt} == LocalVeskSource{app, app / "app.wasm"}));
}

}  // namespace
}  // namespace tolvane::app
