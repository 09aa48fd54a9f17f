// Module discovery and preparation on real files: the lookup order, the
// size caps, named pipes and symbolic links, dropped paths and pulled
// bundles with their digests.
#include "vesk/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <testkit/testkit.hpp>

namespace vesk {
namespace {
namespace fs = std::filesystem;

// The length is passed because the literal begins with a NUL byte; built from the bare pointer,
// the string would be empty. The eight bytes are the WebAssembly magic followed by binary version
// 1.
const std::string header("\0asm\x01\0\0\0", 8);
// The smallest manifest the loader accepts in these tests. Its slug makes demo.wasm the module
// name looked for, so the tests that rely on lookup must use that file name.
const std::string manifest_text = R"({"slug":"demo","version":"1.0.0","title":"Demo"})";

// Creates the parent folders first, so a relative path such as "dist/demo.wasm" or "x.wasm/inner"
// can be given as it is.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  testkit::write_file(path, bytes);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Returns the refusal text. A load that succeeds is recorded as a failure here and gives "", so
// error() is not read from a result that holds a value.
std::string load_error(const fs::path& folder, std::optional<fs::path> module = std::nullopt) {
  auto r = load_vesk_folder(folder, module);
  EXPECT_FALSE(r);
  return r ? "" : r.error();
}

TEST(Bundle, FindsTheModuleInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // relative paths holding a module header
    std::string want;                // the file picked, or the refusal
  } cases[] = {
      {"slug beside and in dist", {"demo.wasm", "dist/demo.wasm"}, "demo.wasm"},
      {"only in dist", {"dist/demo.wasm"}, "dist/demo.wasm"},
      {"one other, upper-case extension", {"other.WASM"}, "other.WASM"},
      {"two others", {"a.wasm", "b.WaSm"}, "2 .wasm files sit beside vesk.json; name the vesk's demo.wasm"},
      {"a name with no extension and a folder", {".wasm", "x.wasm/inner"},
       "no module found: build demo.wasm (or dist/demo.wasm) beside vesk.json"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    write(dir / "vesk.json", manifest_text);
    for (const auto& f : c.files) write(dir.path() / f, header);
    auto r = load_vesk_folder(dir.path(), std::nullopt);
    // A space in `want` marks it as a refusal text; without one it is the relative path of the
    // expected file. A new case whose path contains a space would therefore be taken for a
    // refusal.
    if (c.want.find(' ') == std::string::npos) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r->module, bytes_of(header)) << c.what;
      // Each file in a case holds the same eight bytes, so the loaded module can't show which one
      // was picked. Asking find_module for the path does: with demo.wasm and dist/demo.wasm both
      // present it must name the former.
      EXPECT_EQ(find_module(dir.path(), "demo").value(), dir.path() / c.want) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.want) << c.what;
    }
  }
}

TEST(Bundle, SizeCapsAndHeaders) {
  testkit::TempDir dir;
  write(dir / "vesk.json", manifest_text);
  // Header and zero padding add up to exactly MODULE_LIMIT, the largest size still accepted; the
  // next write goes one byte over.
  std::string module = header + std::string(MODULE_LIMIT - header.size(), '\0');
  write(dir / "demo.wasm", module);
  auto exact = load_vesk_folder(dir.path(), std::nullopt);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->module->size(), MODULE_LIMIT);
  write(dir / "demo.wasm", module + "x");
  EXPECT_EQ(load_error(dir.path()), "the module is larger than 32 MiB \u2014 too big to be a vesk");
  // Trailing spaces keep the JSON valid, so only the size can be refused. The oversized demo.wasm
  // is still in place, which also shows that the manifest's size is reported before the module's.
  write(dir / "vesk.json", manifest_text + std::string(MANIFEST_LIMIT, ' '));
  EXPECT_EQ(load_error(dir.path()), "the manifest is larger than 256 KiB \u2014 too big to be a vesk");

  // The three headers are one cut to seven bytes, one with a component's version field after the
  // right magic, and one of full length with the wrong magic.
  struct Case {
    std::string bytes;
    std::string want;
  } headers[] = {
      {header.substr(0, 7), "demo.wasm isn't a WebAssembly module"},
      {std::string("\0asm\x0d\0\x01\0", 8), "demo.wasm is a WebAssembly component; a vesk is a core module (vesk-abi/1)"},
      {std::string("\0wasm\x01\0\0", 8), "demo.wasm isn't a WebAssembly module"},
  };
  // Puts back a manifest of allowed size; otherwise its refusal would hide those of the headers
  // below.
  write(dir / "vesk.json", manifest_text);
  for (const auto& c : headers) {
    write(dir / "demo.wasm", c.bytes);
    EXPECT_EQ(load_error(dir.path()), c.want);
    // "demo.wasm" is nine characters long, so substr(9) leaves the shared ending: " isn't a
    // WebAssembly module" becomes "the module isn't a WebAssembly module". Both entry points must
    // agree but for the name.
    EXPECT_EQ(check_module_header(bytes_of(c.bytes)).value(), "the module" + c.want.substr(9));
  }
}

TEST(Bundle, NamedPipesNeverBlockAndLinksAreRefused) {
  testkit::TempDir dir;
  // Opening a named pipe for reading normally waits for a writer, and this one has none. The
  // loader must return at once and answer as if there were no manifest.
  ASSERT_EQ(::mkfifo((dir / "vesk.json").c_str(), 0600), 0);
  write(dir / "demo.wasm", header);
  // std::launch::async is needed: a deferred task would not start by itself, and wait_for would
  // report deferred instead of ready.
  auto pending = std::async(std::launch::async, [&] { return load_vesk_folder(dir.path(), std::nullopt); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "a named pipe blocked the load";
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), dir.path().string() + " has no vesk.json");

  // A named pipe given as the module path is opened without blocking and refused.
  fs::remove(dir / "vesk.json");
  write(dir / "vesk.json", manifest_text);
  ASSERT_EQ(::mkfifo((dir / "pipe.wasm").c_str(), 0600), 0);
  auto piped = std::async(std::launch::async, [&] { return load_vesk_folder(dir.path(), dir / "pipe.wasm"); });
  ASSERT_EQ(piped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(piped.get().error(), (dir / "pipe.wasm").string() + " isn't a file");

  // The manifest read does not follow a symbolic link.
  testkit::TempDir other;
  // The link's target is a valid manifest, so the refusal can only come from the link itself.
  write(other / "real.json", manifest_text);
  fs::remove(dir / "vesk.json");
  fs::create_symlink(other / "real.json", dir / "vesk.json");
  EXPECT_NE(load_error(dir.path()).find("vesk.json can't be read: "), std::string::npos);

  // A linked assets folder is refused; a plain file named assets is ignored.
  fs::remove(dir / "vesk.json");
  write(dir / "vesk.json", manifest_text);
  fs::create_symlink(other.path(), dir / "assets");
  EXPECT_EQ(load_error(dir.path(), dir / "demo.wasm"),
            (dir / "assets").string() + " is a link to another folder; a vesk's assets must be in its own folder");
  fs::remove(dir / "assets");
  write(dir / "assets", "x");
  auto plain = load_vesk_folder(dir.path(), dir / "demo.wasm");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(std::holds_alternative<BundleAssets::None>(plain->assets.value));
  fs::remove(dir / "assets");
  // An empty folder is enough to get Folder; the assets need no files in them.
  fs::create_directory(dir / "assets");
  EXPECT_TRUE(std::holds_alternative<BundleAssets::Folder>(load_vesk_folder(dir.path(), dir / "demo.wasm")->assets.value));
}

TEST(Bundle, RefusalsBeforeTheModule) {
  testkit::TempDir dir;
  EXPECT_EQ(load_error(dir / "missing"), (dir / "missing").string() + " isn't a folder");
  EXPECT_EQ(load_error(dir.path()), dir.path().string() + " has no vesk.json");
  write(dir / "vesk.json", "{\"slug\":1}");
  EXPECT_TRUE(load_error(dir.path()).starts_with("vesk.json isn't a valid manifest: invalid type: integer `1`"));
  // The slug is checked before it names a file: "../x" never becomes a path.
  write(dir / "vesk.json", R"({"slug":"../x","version":"1.0.0","title":"T"})");
  write(dir.path().parent_path() / "x.wasm.probe", "");
  EXPECT_EQ(load_error(dir.path()), "vesk.json has problems: slug '../x' must match ^[a-z][a-z0-9-]{0,63}$");
  fs::remove(dir.path().parent_path() / "x.wasm.probe");
  // Problems are gathered into one message, joined by "; ", instead of stopping at the first. The
  // absent version is reported as '' and a title of one space counts as missing.
  write(dir / "vesk.json", R"({"slug":"","title":" "})");
  EXPECT_EQ(load_error(dir.path()),
            "vesk.json has problems: slug '' must match ^[a-z][a-z0-9-]{0,63}$; version '' is not semver; title is required");
  EXPECT_EQ(io_error_words(std::make_error_code(std::errc::no_such_file_or_directory)), "it isn't there");
  EXPECT_EQ(io_error_words(std::make_error_code(std::errc::operation_not_permitted)), "permission denied");
}

TEST(Bundle, DroppedPaths) {
  testkit::TempDir dir;
  write(dir / "vesk.json", manifest_text);
  // Different bytes after each header let the checks below tell which of the two modules was
  // opened.
  write(dir / "demo.wasm", header + "demo");
  write(dir / "x.wasm", header + "x");
  write(dir / "notes.txt", "");
  EXPECT_EQ(*open_dropped_path(dir.path())->module, bytes_of(header + "demo"));
  EXPECT_EQ(*open_dropped_path(dir / "vesk.json")->module, bytes_of(header + "demo"));
  EXPECT_EQ(*open_dropped_path(dir / "x.wasm")->module, bytes_of(header + "x"));  // the dropped file, not the slug's
  EXPECT_EQ(open_dropped_path(dir / "notes.txt").error(),
            "notes.txt isn't a vesk: drop a vesk.json, a folder holding one, or a .wasm beside one");
  testkit::TempDir lone;
  write(lone / "y.WASM", header);
  // The upper-case extension still counts as a module, so the refusal is about the missing
  // manifest and not the file type.
  EXPECT_EQ(open_dropped_path(lone / "y.WASM").error(), "y.WASM needs a vesk.json beside it to open as a vesk");
  EXPECT_EQ(open_dropped_path(lone / "nothing").error(), (lone / "nothing").string() + " can't be read: it isn't there");
  auto prepared = open_dropped_path(dir.path());
  // The origin keeps the resolved path, so the expected one goes through canonical too; a
  // temporary folder may be reached through a link.
  EXPECT_EQ(std::get<BundleOrigin::Folder>(prepared->origin.value).path, fs::canonical(dir.path()));
}

TEST(Bundle, DigestIsSha256sums) {
  testkit::TempDir dir;
  write(dir / "m.wasm", header + "digest me");
  auto r = testkit::run({"sha256sum", (dir / "m.wasm").string()});
  ASSERT_EQ(r.exit_code, 0);
  // sha256sum prints 64 hex digits before the file name, and only those are compared.
  EXPECT_EQ(sha256_digest_hex(bytes_of(header + "digest me")), "sha256:" + r.out.substr(0, 64));
  EXPECT_EQ(sha256_digest_hex({}), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Bundle, PulledBundles) {
  auto manifest = bytes_of(manifest_text);
  auto module = bytes_of(header);
  std::string digest = sha256_digest_hex(module);
  // substr(7) drops "sha256:" before the upper-case prefix is added. The expected digest is
  // matched without regard to case, while the result carries the lower-case form.
  std::string upper = "SHA256:" + digest.substr(7);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ok = prepare_vesk(manifest, module, {{"a.png", {1, 2}}}, upper, {BundleOrigin::Pulled{"hub:demo"}});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->digest, digest);
  EXPECT_EQ(*std::get<BundleAssets::Table>(ok->assets.value).assets.at("a.png"), (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(std::holds_alternative<BundleAssets::None>(prepare_vesk(manifest, module, {}, digest, {})->assets.value));

  // Manifest and digest are both wrong here, and the digest is what gets reported. With the right
  // digest, the same manifest is refused for its size.
  std::vector<uint8_t> huge_manifest(MANIFEST_LIMIT + 1, ' ');
  auto mismatch = prepare_vesk(huge_manifest, module, {}, "sha256:00", {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "the module isn't the one it should be (expected sha256:00, got " + digest + ")");
  EXPECT_EQ(prepare_vesk(huge_manifest, module, {}, digest, {}).error().text(), "the manifest is larger than 256 KiB");
  // The digest is computed from the oversized bytes to get past the digest check. All zeros is no
  // valid header either, so the size must be judged first.
  std::vector<uint8_t> big(MODULE_LIMIT + 1, 0);
  EXPECT_EQ(prepare_vesk(manifest, big, {}, sha256_digest_hex(big), {}).error().text(), "the module is larger than 32 MiB");
  std::vector<uint8_t> seven(header.begin(), header.begin() + 7);
  EXPECT_EQ(prepare_vesk(manifest, seven, {}, sha256_digest_hex(seven), {}).error().text(),
            "the module isn't a WebAssembly module");
  std::map<std::string, std::vector<uint8_t>> many;
  // One more than the 256 allowed, each empty, so the count is refused and not the total size.
  for (int i = 0; i < 257; ++i) many["a" + std::to_string(i)] = {};
  EXPECT_EQ(prepare_vesk(manifest, module, many, digest, {}).error().text(),
            "it carries 257 assets; a vesk carries at most 256");
  // The first asset fills ASSETS_LIMIT exactly and the second adds one byte: the cap applies to
  // the sum, not to each asset.
  std::map<std::string, std::vector<uint8_t>> heavy{{"a", std::vector<uint8_t>(ASSETS_LIMIT, 0)}, {"b", {1}}};
  EXPECT_EQ(prepare_vesk(manifest, module, heavy, digest, {}).error().text(), "its assets are larger than 32 MiB");
}

}  // namespace
}  // namespace vesk
