// Local vesk sources on real folders.
#include "vesk/local_source.hpp"

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace tolvane {
namespace {
namespace fs = std::filesystem;

const std::string header("\0asm\x01\0\0\0", 8);

TEST(LocalVeskSource, ModulePathRules) {
  testkit::TempDir dir;
  const fs::path folder = dir / "demo";
  fs::create_directories(folder / "sub");
  testkit::write_file(folder / "vesk.json", R"({"slug":"demo","version":"1.0.0","title":"Demo","capabilities":["CANVAS"],"canvas":{"width":100,"height":100}})");
  testkit::write_file(folder / "demo.wasm", header + "a");
  testkit::write_file(folder / "other.wasm", header + "b");
  testkit::write_file(folder / "sub" / "x.wasm", header + "c");
  fs::create_symlink(folder / "other.wasm", folder / "link.wasm");

  // With no module named, the manifest's slug decides: "demo" picks demo.wasm although other .wasm
  // files lie beside it.
  auto plain = load_local_vesk_source({folder, std::nullopt});
  ASSERT_TRUE(plain) << plain.error();
  const std::string first = header + "a";
  EXPECT_EQ(*plain->module, std::vector<uint8_t>(first.begin(), first.end()));

  // Trailing slashes on the folder must not make other.wasm look as if it lay elsewhere.
  auto named = load_local_vesk_source({fs::path(folder.string() + "//"), folder / "other.wasm"});
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->module->back(), 'b');
  // A link may name the module when its target lies in the folder too; 'b' shows the target's
  // bytes were read.
  auto linked = load_local_vesk_source({folder, folder / "link.wasm"});
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->module->back(), 'b');
  // A link out of the folder is no module of this vesk.
  testkit::write_file(dir / "outside.wasm", header + "d");
  fs::create_symlink(dir / "outside.wasm", folder / "out.wasm");
  EXPECT_EQ(load_local_vesk_source({folder, folder / "out.wasm"}).error(),
            (folder / "out.wasm").string() + " isn't in the vesk's folder");

  // Being somewhere below the folder isn't enough, since a module in a subfolder is refused as
  // well.
  const fs::path deeper = folder / "sub" / "x.wasm";
  EXPECT_EQ(load_local_vesk_source({folder, deeper}).error(), deeper.string() + " isn't in the vesk's folder");
  EXPECT_EQ(load_local_vesk_source({folder, folder / "sub"}).error(), (folder / "sub").string() + " isn't a file");
  EXPECT_EQ(load_local_vesk_source({folder, folder / "gone.wasm"}).error(),
            (folder / "gone.wasm").string() + " isn't a file");
  EXPECT_EQ(load_local_vesk_source({folder, fs::path("x.wasm")}).error(), "x.wasm isn't in the vesk's folder");
}

}  // namespace
}  // namespace tolvane
