// vesk-check: a developer tool that says what the runtime thinks of a vesk
// folder (or its vesk.json, or its .wasm): the manifest's problems, the
// module's digest, where its compiled form came from, and whether it links.
//
//   vesk-check PATH [--cache DIR]
//
// Exit status 0 when the vesk would run, 1 when it would not, 2 for a
// wrong command line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "abi.hpp"
#include "imports.hpp"
#include "vesk/bundle.hpp"
#include "vesk/engine.hpp"

namespace {
namespace fs = std::filesystem;

// The manifest a path stands for, by the same rules as a dropped path.
fs::path manifest_of(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return path / "vesk.json";
  if (path.filename() == "vesk.json") return path;
  fs::path parent = path.parent_path();
  return (parent.empty() ? fs::path(".") : parent) / "vesk.json";
}

// Each problem of the manifest on a line of its own, when it reads.
void print_problems(const fs::path& manifest_path) {
  auto bytes = vesk::read_file_capped(manifest_path, vesk::MANIFEST_LIMIT, "the manifest");
  if (!bytes) return;
  auto manifest = vesk::read_manifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!manifest) return;
  auto problems = vesk::validate_manifest(*manifest);
  if (problems.empty()) return;
  std::printf("problems:\n");
  for (const auto& p : problems) std::printf("  %s\n", p.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> path;
  std::optional<fs::path> cache;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--cache" && i + 1 < argc) {
      cache = argv[++i];
    } else if (!path && !arg.starts_with("--")) {
      path = arg;
    } else {
      path.reset();
      break;
    }
  }
  if (!path) {
    std::fprintf(stderr, "usage: vesk-check PATH [--cache DIR]\n");
    return 2;
  }
  auto prepared = vesk::open_dropped_path(*path);
  if (!prepared) {
    std::printf("refused: %s\n", prepared.error().c_str());
    print_problems(manifest_of(*path));
    return 1;
  }
  std::printf("vesk: %s %s\n", prepared->manifest.slug.c_str(), prepared->manifest.version.c_str());
  std::printf("digest: %s\n", prepared->digest.c_str());
  int status = 0;
  if (auto refused = vesk::admit_vesk(*prepared)) {
    std::printf("admission: %s\n", refused->c_str());
    status = 1;
  }
  vesk::CacheOutcome outcome{};
  auto module = vesk::compile_cached(vesk::EngineKind::Main, cache, *prepared->module, &outcome);
  if (!module) {
    std::printf("compile: %s\n", module.error().c_str());
    return 1;
  }
  const char* words = outcome == vesk::CacheOutcome::Disk     ? "loaded from the disk cache"
                      : outcome == vesk::CacheOutcome::Memory ? "found in memory"
                                                              : "compiled";
  std::printf("cache: %s\n", words);
  auto bound = vesk::bind_exports(vesk::EngineKind::Main, *module);
  if (!bound) {
    std::printf("link: %s\n", bound.error().c_str());
    return 1;
  }
  std::string exports;
  for (const auto& e : bound->exports) exports += (exports.empty() ? "" : ", ") + std::string(vesk::export_shape(e.index).name);
  std::printf("link: ok (%s)\n", exports.empty() ? "memory only" : exports.c_str());
  return status;
}
