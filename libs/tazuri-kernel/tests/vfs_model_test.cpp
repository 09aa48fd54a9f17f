// Seeded random file-system work against a plain map of paths, with disk
// stores failing now and then: after every step the disk keeps the
// invariants of a consistent file system, and every read gives what the
// model says was written. A failing run prints its seed.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <tazuri_kernel/vfs.hpp>

#include "vfs_test_util.hpp"

namespace {

using namespace tazuri_kernel;
using kernel_test::MemoryKv;

// One folder lies inside another, so removals meet folders that still hold a folder. The file
// names differ from the folder names, so no path is used as both. The picks below rely on three
// entries in each array.
constexpr std::string_view folders[] = {"/a", "/a/b", "/c"};
constexpr std::string_view names[] = {"f1", "f2", "f3"};

using Model = std::map<std::string, std::optional<Bytes>>;  // none: a folder

// Gives "/a" for "/a/b" and "/" for "/a". The root is its own parent, so loops that climb with
// this must stop at "/".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The invariants of a consistent disk, read from the raw values.
void check_invariants(const MemoryKv& kv, std::string& problem) {
  // Throws if the key is absent, so each use is preceded by a test that the record exists.
  const auto record = [&](std::uint64_t n) { return decode_node_record(n, kv.values.at("i:" + std::to_string(n))); };
  if (!kv.values.contains("i:1") || !record(1) || record(1)->kind != NodeKind::Folder || record(1)->parent != 1) {
    problem = "the root is not a folder of its own";
    return;
  }
  // The number after the first three characters is the next one to hand out, so every node named
  // in a listing must lie below it.
  const std::uint64_t counter = std::stoull(kv.text("sb").substr(3));
  std::map<std::uint64_t, int> named;
  // Walks down from the root, so just the nodes that a listing reaches are checked. Records that
  // no name points to are tolerated, since a failed store may leave them behind.
  std::vector<std::uint64_t> pending{1};
  while (!pending.empty()) {
    const std::uint64_t folder = pending.back();
    pending.pop_back();
    const auto it = kv.values.find("d:" + std::to_string(folder));
    const Listing listing = it == kv.values.end() ? Listing{} : decode_listing(it->second);
    for (const auto& [name, n] : listing) {
      if (n == 1) problem = "a listing names the root";
      if (++named[n] > 1) problem = "node " + std::to_string(n) + " is named twice";
      if (n >= counter) problem = "node " + std::to_string(n) + " is not below the counter";
      if (!kv.values.contains("i:" + std::to_string(n))) {
        problem = "name " + name + " has no record";
        continue;
      }
      auto r = record(n);
      if (!r) {
        problem = r.error().text;
        continue;
      }
      if (r->parent != folder) problem = "node " + std::to_string(n) + " names another parent";
      if (r->kind == NodeKind::Folder) {
        pending.push_back(n);
        continue;
      }
      // Rounds up: an empty file has no blocks, and one byte more than a block needs two.
      const std::uint64_t count = (r->size + block_size - 1) / block_size;
      for (std::uint64_t k = 0; k < count; ++k) {
        if (!kv.values.contains("b:" + std::to_string(n) + ":" + std::to_string(k))) problem = "file " + std::to_string(n) + " lacks a block";
      }
      // Looks at the key right after the last block. For an empty file that is block 0, which must
      // be absent.
      if (kv.values.contains("b:" + std::to_string(n) + ":" + std::to_string(count))) problem = "file " + std::to_string(n) + " has a block past its end";
    }
  }
}

// What the disk holds at `path`, read through `vfs`.
std::optional<std::optional<Bytes>> actual(Vfs& vfs, const std::string& path) {
  // The result has two layers: no outer value means the path is absent, an outer value without an
  // inner one is a folder, and an inner value is the content of a file.
  auto n = vfs_lookup(vfs, "/", path);
  if (!n) return std::nullopt;
  auto r = vfs_node_record(vfs, *n);
  if (r && r->kind == NodeKind::Folder) return std::optional<Bytes>();
  auto content = vfs_read_file(vfs, "/", path);
  // A file that is found but cannot be read gives two question marks, so that it is not taken for
  // an absent one.
  return std::optional<Bytes>(content ? *content : Bytes{'?', '?'});
}

// A failed operation may have taken effect in part, so the model accepts what the disk now holds.
// It climbs to the root because making nested folders can fail after some parents were stored.
void adopt(Model& model, Vfs& fresh, const std::string& path) {
  for (std::string p = path; p != "/"; p = parent_of(p)) {
    if (auto now = actual(fresh, p)) {
      model[p] = *now;
    } else {
      model.erase(p);
    }
  }
}

std::string run_seed(std::uint64_t seed, int steps) {
  std::mt19937_64 random(seed);
  // Every choice comes from this one generator, so a seed replays the same run. Adding or moving a
  // draw changes all the steps after it.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto kv = std::make_shared<MemoryKv>();
  auto vfs = vfs_open(kv, {}, 1)->vfs;
  Model model;
  for (int step = 0; step < steps; ++step) {
    const std::string folder(folders[pick(3)]);
    const std::string file = (pick(4) == 0 ? std::string() : folder) + "/" + std::string(names[pick(3)]);
    const bool inject = pick(6) == 0;
    // The countdown may exceed the number of stores the operation makes, so a step can succeed
    // even with a failure planned.
    if (inject) kv->fail_set_in = static_cast<int>(pick(4));
    bool ok = true;
    std::string touched = file;
    const std::uint64_t time = 10 + static_cast<std::uint64_t>(step);
    const std::size_t op = pick(8);
    switch (op) {
      case 0: {
        touched = folder;
        ok = vfs_make_dirs(*vfs, "/", folder, time).has_value();
        if (ok) {
          // Missing parents are made along the way, so every folder up to the root enters the
          // model.
          for (std::string p = folder; p != "/"; p = parent_of(p)) model[p] = std::nullopt;
        }
        break;
      }
      case 1:
      case 2: {
        Bytes content(pick(3) == 0 ? pick(200000) : pick(100));
        for (auto& b : content) b = static_cast<std::uint8_t>(random());
        auto r = vfs_write_file(*vfs, "/", file, content, time);
        ok = r.has_value();
        if (ok) model[file] = content;
        break;
      }
      case 3: {
        Bytes piece(pick(70000));
        for (auto& b : piece) b = static_cast<std::uint8_t>(random());
        const std::uint64_t offset = pick(150000);
        auto r = vfs_write_at(*vfs, "/", file, offset, piece, time, write_ceiling);
        ok = r.has_value();
        if (ok) {
          Bytes now = model.contains(file) && model[file] ? *model[file] : Bytes{};
          // An empty piece inside the file changes nothing, but one past the end still grows it.
          // With content, 5 bytes at offset 20 of a 10-byte file make it 25 bytes long, with zeros
          // from 10 to 19.
          if (!piece.empty() || offset > now.size()) {
            if (now.size() < offset + piece.size()) now.resize(offset + piece.size(), 0);
            std::copy(piece.begin(), piece.end(), now.begin() + static_cast<std::ptrdiff_t>(offset));
          }
          model[file] = now;
        }
        break;
      }
      case 4: {
        const std::uint64_t length = pick(140000);
        ok = vfs_truncate(*vfs, "/", file, length, time).has_value();
        if (ok) {
          Bytes now = model.contains(file) && model[file] ? *model[file] : Bytes{};
          // Cuts or grows, filling with zeros. A file the model lacks starts out empty, so a
          // successful call creates it.
          now.resize(length, 0);
          model[file] = now;
        }
        break;
      }
      case 5: {
        ok = vfs_remove_file(*vfs, "/", file, time).has_value();
        if (ok) model.erase(file);
        break;
      }
      case 6: {
        touched = folder;
        ok = vfs_remove_dir(*vfs, "/", folder, time).has_value();
        if (ok) model.erase(folder);
        break;
      }
      case 7: {
        // Half of the listings come after a refresh and the others from whatever the caches hold,
        // and both must match the model.
        if (pick(2) == 0) (void)vfs_refresh(*vfs);
        auto listed = vfs_list_folder(*vfs, "/", folder);
        std::vector<std::string> expected;
        for (const auto& [path, kind] : model) {
          // Takes direct children: for /a that is /a/b and /a/f1 but not /a/b/f1. The map is
          // sorted by path, so the names come out in the order a listing gives them.
          if (parent_of(path) == folder) expected.push_back(path.substr(folder.size() + 1));
        }
        std::vector<std::string> got;
        if (listed) {
          for (const FolderEntry& e : *listed) got.push_back(e.name);
        }
        if (model.contains(folder) != listed.has_value() || got != expected) {
          return "step " + std::to_string(step) + ": listing " + folder + " differs";
        }
        break;
      }
    }
    // A countdown that has not run out must not reach the fresh open below or the next step.
    kv->fail_set_in.reset();
    std::string problem;
    // Runs after failed operations too: a failed store may lose the change, but it must not leave
    // the disk inconsistent.
    check_invariants(*kv, problem);
    if (!problem.empty()) return "step " + std::to_string(step) + " (operation " + std::to_string(op) + (ok ? "" : ", failed") + "): " + problem;
    auto fresh = vfs_open(kv, {}, 1)->vfs;
    // Reads through the fresh Vfs, so the model takes over what was stored. The kept Vfs must then
    // agree, which shows up a cache that still holds a change the disk refused.
    if (!ok) adopt(model, *fresh, touched);
    // The kept Vfs, caches and all, and a fresh one agree with the model.
    for (Vfs* v : {vfs.get(), fresh.get()}) {
      for (const std::string& p : {touched, file, folder}) {
        const auto now = actual(*v, p);
        const auto it = model.find(p);
        // The inner values are compared as optionals, so a folder and an empty file count as
        // different.
        const bool same = it == model.end() ? !now : (now && *now == it->second);
        if (!same) {
          const auto size = [](const std::optional<std::optional<Bytes>>& x) {
            return !x ? std::string("absent") : !*x ? std::string("folder") : std::to_string((*x)->size());
          };
          const std::optional<std::optional<Bytes>> want = it == model.end() ? std::nullopt : std::optional(it->second);
          return "step " + std::to_string(step) + " (operation " + std::to_string(op) + (ok ? "" : ", failed") + "): " + p +
                 " reads otherwise than written" + (v == fresh.get() ? " (fresh)" : "") + ": " + size(now) + " for " + size(want);
        }
      }
    }
  }
  return {};
}

TEST(VfsModel, SeededRandomWorkWithFailingStores) {
  std::uint64_t first = 20261218;
  // Setting the variable to a printed seed makes that run come first, followed by the next eleven
  // seeds.
  if (const char* s = std::getenv("TAZURI_VFS_SEED")) first = std::stoull(s);
  for (std::uint64_t seed = first; seed < first + 12; ++seed) {
    const std::string failure = run_seed(seed, 250);
    EXPECT_TRUE(failure.empty()) << "seed " << seed << " (TAZURI_VFS_SEED=" << seed << "): " << failure;
  }
}

}  // namespace
