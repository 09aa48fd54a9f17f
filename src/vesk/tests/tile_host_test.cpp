// A tile's host object on real store files: the storage limits, sharing
// with the vesk's other tiles, and what reaches disk.
#include "vesk/tile_host.hpp"

#include <gtest/gtest.h>

#include <vesk/kv_rules.hpp>

#include "testkit/testkit.hpp"

namespace tolvane {
namespace {
using vesk::StorageScope;

// Drives VeskTileHost over temporary folders, first through apply_set up to each storage limit,
// then through changes sent by several hosts at once. Hosts with the same folder and room see each
// other's changes straight away, while another room has its own room store. The files are read
// only after the hosts are gone.
TEST(VeskTileHost, StorageLimits) {
  testkit::TempDir dir;
  VeskTileHost host(dir / "state" / "notes-0", "lobby");
  struct Case {
    std::string key;
    size_t value_size;
    std::optional<std::string> refusal;
  };
  // The limits are inclusive: 256 characters and 262144 bytes pass, one more is refused. An empty
  // key is allowed.
  for (const auto& c : std::vector<Case>{{std::string(256, 'k'), 1, std::nullopt},
                                         {std::string(257, 'k'), 1, "a key longer than 256 characters"},
                                         {"a\nb", 1, "a key with a line break in it"},
                                         {"", 1, std::nullopt},
                                         {"v", 262144, std::nullopt},
                                         {"w", 262145, "a value larger than 256 KiB"}})
    EXPECT_EQ(host.apply_set(StorageScope::Install, c.key, std::string(c.value_size, 'x')), c.refusal) << c.key;

  // Fill up to four bytes under the limit; a ten-byte pair is refused, a
  // shorter value for an existing key is not.
  auto kv = host.store(StorageScope::Install);
  const uint64_t target = vesk::kv_total_cap - 4;
  for (int i = 0; kv->used_bytes < target; ++i) {
    const std::string key = "fill:" + std::to_string(i);
    // Key and value bytes both count, so the key's size comes off the room left. The last value is
    // cut to land exactly on the target.
    const uint64_t size = std::min<uint64_t>(vesk::kv_value_cap, target - kv->used_bytes - key.size());
    ASSERT_EQ(host.apply_set(StorageScope::Install, key, std::string(size, 'x')), std::nullopt);
  }
  ASSERT_EQ(kv->used_bytes, target);
  EXPECT_EQ(host.apply_set(StorageScope::Install, "0123", "456789"), "more than its 4 MiB of storage");
  EXPECT_EQ(host.apply_set(StorageScope::Install, "fill:0", "small"), std::nullopt);
  // Taken after "small" is already stored, so the next set repeats the same value.
  const uint64_t revision = kv->revision;
  EXPECT_EQ(host.apply_set(StorageScope::Install, "fill:0", "small"), std::nullopt);
  EXPECT_EQ(kv->revision, revision) << "an unchanged value is no change";
}

TEST(VeskTileHost, TilesShareStoresAndRoomsHaveTheirOwn) {
  testkit::TempDir dir;
  const auto folder = dir / "state" / "notes-0";
  {
    // The inner block destroys all three hosts at its end, before the files are read.
    VeskTileHost one(folder, "lobby");
    VeskTileHost two(folder, "lobby");
    VeskTileHost other_room(folder, "Kitchen");
    one.send(vesk::KvChange{vesk::KvChange::Kind::Set, "note:1", "hi", StorageScope::Room}, {});
    one.send(vesk::KvChange{vesk::KvChange::Kind::Set, "pref", "dark", StorageScope::User}, {});
    EXPECT_EQ(two.load(StorageScope::Room).at("note:1"), "hi");
    EXPECT_TRUE(other_room.load(StorageScope::Room).empty());
    // Written under User and read under Install: both scopes lead to one store, and the delete
    // below shows it the other way round.
    EXPECT_EQ(two.load(StorageScope::Install).at("pref"), "dark");
    two.send(vesk::KvChange{vesk::KvChange::Kind::Delete, "pref", "", StorageScope::Install}, {});
    EXPECT_TRUE(one.load(StorageScope::User).empty());
  }
  // The last tile gone, both stores are on disk.
  EXPECT_EQ(testkit::read_file(folder / "rooms" / "lobby.json"), R"({"v":1,"kv":{"note:1":"hi"}})");
  // Deleting the last key leaves a file with an empty map, not a missing file.
  EXPECT_EQ(testkit::read_file(folder / "kv.json"), R"({"v":1,"kv":{}})");
}

}  // namespace
}  // namespace tolvane
