// The local catalog scanned from real folders: what counts as a vesk
// folder, each folder listed once, the 200 cap, the order, and the
// problem of each vesk that can't run yet.
#include "vesk/local_catalog.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <vesk/bundle.hpp>

#include "testkit/testkit.hpp"

namespace tolvane {
namespace {
namespace fs = std::filesystem;

// The eight-byte WebAssembly header: magic and version 1. The length is given because the text
// starts with a zero byte, and without it the string would be empty.
const std::string header("\0asm\x01\0\0\0", 8);

// Braces are doubled because fmt reads single ones as placeholders. The extra text lands after the
// canvas object and must bring its own leading comma.
std::string manifest(std::string_view slug, std::string_view title, std::string_view extra = "") {
  return fmt::format(R"({{"slug":"{}","version":"1.2.0","title":"{}","capabilities":["CANVAS"],)"
                     R"("canvas":{{"width":10,"height":10}}{}}})",
                     slug, title, extra);
}

// With built off the folder has a manifest but no module, which still counts as a vesk but not as
// one that can run.
void make_vesk(const fs::path& folder, std::string_view slug, std::string_view title, bool built = true) {
  fs::create_directories(folder);
  testkit::write_file(folder / "vesk.json", manifest(slug, title));
  if (built) testkit::write_file(folder / (std::string(slug) + ".wasm"), header);
}

std::vector<std::string> labels(const LocalCatalog& catalog) {
  std::vector<std::string> out;
  for (const auto& entry : catalog) out.push_back(entry.label);
  return out;
}

TEST(LocalCatalog, WhatCountsAsAVeskFolderAndEachIsListedOnce) {
  testkit::TempDir dir;
  // A configured folder that is itself a vesk: its subfolders aren't looked at.
  make_vesk(dir / "single", "single", "Single");
  make_vesk(dir / "single" / "inner", "inner", "Inner");
  // A folder of vesks: its direct children that hold a vesk.json.
  make_vesk(dir / "many" / "b", "bee", "Bee");
  make_vesk(dir / "many" / "a", "ay", "Ay");
  make_vesk(dir / "many" / "deep" / "c", "sea", "Sea");
  fs::create_directories(dir / "many" / "empty");
  // A folder named vesk.json is no manifest, so "odd" must not be listed.
  fs::create_directories(dir / "many" / "odd" / "vesk.json");
  // The same folder reached again, directly and through a link.
  fs::create_directory_symlink(dir / "many" / "a", dir / "linked");

  // Six paths give three entries. "many" brings in a and b but not deep/c, which lies two levels
  // down; a is then reached again directly and through the link, and the missing folder and the
  // plain file are passed over.
  const auto catalog = scan_local_folders(
      {dir / "single", dir / "many", dir / "many" / "a", dir / "linked", dir / "missing", dir / "many" / "a" / "ay.wasm"});
  EXPECT_EQ(labels(catalog), (std::vector<std::string>{"Ay", "Bee", "Single"}));
  // Entries carry the resolved path, which is how a link and its target are known to be the same
  // folder.
  EXPECT_EQ(catalog[0].folder, fs::canonical(dir / "many" / "a"));
  EXPECT_EQ(catalog[0].name, "ay");
  EXPECT_EQ(catalog[0].version, "1.2.0");
  EXPECT_FALSE(catalog[0].problem);
  EXPECT_TRUE(scan_local_folders({}).empty());
  EXPECT_TRUE(has_vesk_manifest(dir / "single"));
  EXPECT_FALSE(has_vesk_manifest(dir / "many" / "odd"));
}

TEST(LocalCatalog, LabelsSortWithoutCaseThenByFolder) {
  testkit::TempDir dir;
  make_vesk(dir / "v" / "1", "zed", "Zed");
  make_vesk(dir / "v" / "2", "apple", "apple");
  make_vesk(dir / "v" / "3", "banana", "Banana");
  make_vesk(dir / "v" / "5", "twin", "Twin");
  // Made after folder 5 although it sorts before it, so the order of the two equal labels can't
  // come from the order of creation.
  make_vesk(dir / "v" / "4", "twin", "Twin");
  // A title of only spaces gives the folder's name.
  fs::create_directories(dir / "v" / "Mango");
  testkit::write_file(dir / "v" / "Mango" / "vesk.json", manifest("mango", "   "));
  testkit::write_file(dir / "v" / "Mango" / "mango.wasm", header);
  const auto catalog = scan_local_folders({dir / "v"});
  // Sorting by bytes would put "apple" last, after every capital letter.
  EXPECT_EQ(labels(catalog), (std::vector<std::string>{"apple", "Banana", "Mango", "Twin", "Twin", "Zed"}));
  EXPECT_EQ(catalog[3].folder.filename(), "4");
  EXPECT_EQ(catalog[4].folder.filename(), "5");
}

TEST(LocalCatalog, AtMostTwoHundredInScanOrder) {
  testkit::TempDir dir;
  for (int i = 0; i < 205; ++i) {
    const std::string name = fmt::format("v{:03}", i);
    // Labels run backwards, so the cap and the order are told apart.
    make_vesk(dir / "v" / name, name, fmt::format("L{:03}", 999 - i), false);
  }
  // The cap takes the first 200 folders by name, v000 to v199, and only then are they sorted by
  // label. v199 has the label L800, the lowest one kept, so it leads. Sorting before the cap would
  // put v204 in front.
  const auto catalog = scan_local_folders({dir / "v"});
  ASSERT_EQ(catalog.size(), 200u);
  EXPECT_EQ(catalog.front().name, "v199");
  EXPECT_EQ(catalog.back().name, "v000");
}

TEST(LocalCatalog, EachProblemIsWorded) {
  testkit::TempDir dir;
  struct Case {
    std::string folder;
    std::string manifest;
    bool module;
    std::optional<std::string> problem;
    // The slug as written, even an invalid one such as "Bad Slug"; a manifest that can't be parsed
    // falls back to the folder's name.
    std::string name;
  };
  const std::string padded = manifest("big", "Big");
  // Spaces after the JSON don't change its meaning, so the manifest can be padded to exactly the
  // limit. That size is accepted, and the "huge" case adds one byte to be refused.
  const std::string at_cap = padded + std::string(vesk::MANIFEST_LIMIT - padded.size(), ' ');
  const std::vector<Case> cases = {
      {"ready", manifest("ready", "Ready"), true, std::nullopt, "ready"},
      {"unbuilt", manifest("unbuilt", "Unbuilt"), false, "no module built yet (unbuilt.wasm)", "unbuilt"},
      {"broken", "{ nope", true, "vesk.json isn't a valid manifest: ", "broken"},
      {"big", at_cap, true, std::nullopt, "big"},
      {"huge", at_cap + " ", true, "vesk.json is too big to be a vesk's", "huge"},
      {"bad", manifest("Bad Slug", "Bad"), true, "vesk.json has problems: ", "Bad Slug"},
  };
  for (const Case& c : cases) {
    fs::create_directories(dir / c.folder);
    testkit::write_file(dir / c.folder / "vesk.json", c.manifest);
    // The module is called m.wasm whatever the slug is, and "ready" still has no problem, so the
    // module's name need not match the slug.
    if (c.module) testkit::write_file(dir / c.folder / "m.wasm", header);
  }
  // A manifest that can't be opened: a link is never followed.
  fs::create_directories(dir / "linked");
  // The target is a valid manifest, so the problem reported for this folder can only come from the
  // link.
  testkit::write_file(dir / "elsewhere.json", manifest("linked", "Linked"));
  fs::create_symlink(dir / "elsewhere.json", dir / "linked" / "vesk.json");

  const auto catalog = scan_local_folders({dir.path()});
  // The extra entry is the linked folder: a vesk that can't run is listed with its problem, not
  // left out.
  ASSERT_EQ(catalog.size(), cases.size() + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto found = std::find_if(catalog.begin(), catalog.end(),
                              [&](const LocalCatalogEntry& e) { return e.folder.filename() == c.folder; });
    ASSERT_NE(found, catalog.end());
    EXPECT_EQ(found->name, c.name);
    if (!c.problem) {
      EXPECT_FALSE(found->problem) << *found->problem;
    } else {
      ASSERT_TRUE(found->problem);
      // Only the start is compared, because some wordings go on with the details of what was
      // wrong.
      EXPECT_TRUE(found->problem->starts_with(*c.problem)) << *found->problem;
    }
  }
  auto linked = std::find_if(catalog.begin(), catalog.end(),
                             [](const LocalCatalogEntry& e) { return e.folder.filename() == "linked"; });
  ASSERT_NE(linked, catalog.end());
  EXPECT_EQ(linked->problem, "vesk.json can't be read");
  // Nothing was read from the manifest, so the label falls back to the folder's name and the
  // version stays empty.
  EXPECT_EQ(linked->label, "linked");
  EXPECT_EQ(linked->version, "");
}

}  // namespace
}  // namespace tolvane
