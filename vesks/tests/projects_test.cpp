// Projects natively against the fake host: folders learned from the tile
// list, visits and refreshes over time, order by score, eviction, going.
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace {

class ProjectsVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  // Lets `ms` pass, then answers the tile-list request with these shells.
  void tiles(double ms, const std::vector<std::pair<int, std::string>>& shells) {
    // Both clocks must move together: now paces the frames and requests, while epoch is the time
    // of day the records are written with.
    fake.now += ms;
    fake.epoch += ms;
    fake.frame();
    // The first tile is not a shell, and its folder must not be learned. It also comes first so
    // that each shell can follow with a comma. Paths are put in as they are and must need no
    // escaping.
    std::string reply = R"({"tiles":[{"kind":"viewer","id":99,"cwd":"/x"})";
    for (const auto& [id, cwd] : shells)
      reply += R"(,{"kind":"shell","id":)" + std::to_string(id) + R"(,"cwd":")" + cwd + R"(","extra":[1,2]})";
    reply += "]}";
    ASSERT_FALSE(fake.calls.empty());
    // The frame above must have sent a new request. If too little time passed, the last call may
    // be something else and the helper stops here.
    ASSERT_EQ(fake.calls.back().verb, "tolvane:tiles.list");
    fake.event(1, fake.calls.back().id, true, reply);
    fake.frame();
  }
  // The closing quote is part of the search, so "~/w" does not match "~/work".
  static std::string record(const std::string& path) {
    for (const auto& [key, value] : fake.kv)
      if (value.find(R"("p":")" + path + "\"") != std::string::npos) return value;
    return "";
  }
  static double field(const std::string& name, const std::string& path = "~/w") {
    JObj o{};
    const std::string v = record(path);
    json_read_object(v.data(), static_cast<int>(v.size()), &o);
    // Stays at -1 for a missing record or field, a value no count or time in these tests takes.
    double out = -1;
    jnum(&o, name.c_str(), &out);
    jobj_free(&o);
    return out;
  }
};

// Home and the root are not learned as projects, so three shells leave one record.
TEST_F(ProjectsVesk, AShellsFolderIsLearnedUnderItsHash) {
  boot();
  tiles(0, {{1, "~/src/app"}, {2, "~"}, {3, "/"}});
  ASSERT_EQ(fake.kv.size(), 1u);
  // FNV-1a of "~/src/app".
  uint32_t h = 0x811C9DC5u;
  // FNV-1a takes the exclusive or first and multiplies after, wrapping at 32 bits. The cast keeps
  // a signed char from spreading its sign over the upper bits.
  for (char c : std::string("~/src/app")) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  char hex[9];
  hex8(h, hex);
  EXPECT_EQ(fake.kv.begin()->first, std::string("dir:") + hex);
  EXPECT_EQ(field("n", "~/src/app"), 1);
  EXPECT_TRUE(fake.drew("app"));
  EXPECT_TRUE(fake.drew("Go to"));
}

TEST_F(ProjectsVesk, StayingRefreshesWithoutAddingVisits) {
  boot();
  tiles(0, {{1, "~/w"}});
  const double first = field("l");
  // 300 answers five seconds apart make 25 minutes.
  for (int i = 0; i < 25 * 12; ++i) tiles(5000, {{1, "~/w"}});  // 25 minutes in one folder
  EXPECT_EQ(field("n"), 1);
  // A time refreshed at every answer would stand at 25 minutes. It is between 20 and 21, so the
  // record is rewritten in larger steps, which spares the storage.
  EXPECT_GT(field("l"), first + 20 * 60000 - 1);
  EXPECT_LT(field("l"), first + 21 * 60000);
}

// The first absence lasts about a minute and the second about three, on either side of the
// two-minute limit. Only the second return adds a visit.
TEST_F(ProjectsVesk, ReturningWithinTwoMinutesIsNoNewVisit) {
  boot();
  tiles(0, {{1, "~/w"}});
  tiles(5000, {{1, "~/other"}});
  tiles(60000, {{1, "~/w"}});
  EXPECT_EQ(field("n"), 1);
  tiles(5000, {{1, "~/other"}});
  tiles(180000, {{1, "~/w"}});
  EXPECT_EQ(field("n"), 2);
}

// Age weakens a count without wiping it out. Ten visits a minute ago beat a hundred from 30 days
// back, but five million of that same age still come first.
TEST_F(ProjectsVesk, RecentVisitsOutweighOldOnes) {
  const double now = fake.epoch;
  fake.kv["dir:old"] = R"({"p":"~/old","n":100,"l":)" + std::to_string(static_cast<long long>(now - 30 * 86400000.0)) + "}";
  fake.kv["dir:new"] = R"({"p":"~/new","n":10,"l":)" + std::to_string(static_cast<long long>(now - 60000)) + "}";
  fake.kv["dir:huge"] = R"({"p":"~/huge","n":5000000,"l":)" + std::to_string(static_cast<long long>(now - 30 * 86400000.0)) + "}";
  boot();
  std::vector<std::string> order;
  for (const auto& t : fake.texts)
    if (t == "old" || t == "new" || t == "huge") order.push_back(t);
  EXPECT_EQ(order, (std::vector<std::string>{"huge", "new", "old"}));
}

// 150 folders is the limit. The pinned ten have the lowest counts, 860 down to 851, yet they are
// passed over. f139 with 861 is the lowest without a pin and goes, so the total stays at 150.
TEST_F(ProjectsVesk, TheLastUnpinnedFolderMakesRoom) {
  const long long now = static_cast<long long>(fake.epoch);
  for (int i = 0; i < 150; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "f%03d", i);
    const bool pinned = i >= 140;  // the least used ten are pinned
    fake.kv[std::string("dir:") + id] = R"({"p":"~/d)" + std::to_string(i) + R"(","n":)" + std::to_string(1000 - i) +
                                        R"(,"l":)" + std::to_string(now) + R"(,"pin":)" + (pinned ? "true" : "false") + "}";
  }
  boot();
  tiles(0, {{1, "~/brand-new"}});
  EXPECT_EQ(fake.kv.count("dir:f139"), 0u);
  EXPECT_EQ(fake.kv.count("dir:f149"), 1u);
  EXPECT_EQ(fake.kv.size(), 150u);
}

TEST_F(ProjectsVesk, PressingAFolderOpensOrFocusesItsShell) {
  fake.kv["dir:a"] = R"({"p":"~/a","n":3,"l":1})";
  boot();
  // An answer without shells tells the vesk that nothing is open in the folder, so the press opens
  // a new shell there. Once shell 7 is reported in it, the same press brings that one to the front
  // instead.
  tiles(0, {});
  fake.click(200, 56 + 26);
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[1].verb, "tolvane:shell.open");
  EXPECT_EQ(fake.calls[1].args, R"({"cwd":"~/a"})");
  tiles(0, {{7, "~/a"}});  // asked again at once after the open
  fake.click(200, 56 + 26);
  EXPECT_EQ(fake.calls.back().verb, "tolvane:tile.focus");
  EXPECT_EQ(fake.calls.back().args, R"({"id":7})");
}

TEST_F(ProjectsVesk, ARefusedTileListSaysWhereFoldersComeFrom) {
  // Set before boot, so that the very first request for the tile list is refused.
  fake.refuse_calls = true;
  boot();
  EXPECT_TRUE(fake.drew("Your folders show up here in tolvane."));
}

}  // namespace
