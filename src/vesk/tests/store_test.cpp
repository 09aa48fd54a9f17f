// The vesk store thread: its first deadline, removals that only ever
// delete an installed folder, and the order of its events with a fake
// registry behind it.
#include "vesk/store.hpp"

#include "base/time_text.hpp"

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// Runs the store code on temporary folders: the wait before the first listing, which paths may be
// removed, and the events the store thread sends. make_install writes the two files of an
// installed vesk, both for the tests and for the fake registry when it pulls. The thread tests
// hand over requests, end the thread with Stop or by closing the channel, and read the events only
// after the join, so the list is complete and its order fixed.
void make_install(const fs::path& folder, const std::string& title) {
  fs::create_directories(folder);
  InstallRecord r{"notes", title, "public", "acme/" + title, "v1", "", "", "", ""};
  testkit::write_file(folder / "install.json", install_record_text(r));
  testkit::write_file(folder / "vesk.json", R"({"slug":"notes"})");
}

TEST(VeskStore, FirstListingDeadline) {
  const auto now = sys_days(year{2026} / 3 / 2) + hours(12);
  struct Case {
    std::optional<std::string> stamp;
    seconds want;
  };
  // The wait is 24 hours less the stamp's age, kept between 10 minutes and 24 hours. Two hours old
  // leaves 22 hours; 23:55 old leaves 5 minutes, raised to 600 seconds; a stamp one hour ahead
  // would give 25 hours, cut to 86400 seconds. A missing or unreadable stamp gets the shortest
  // wait.
  const std::vector<Case> cases{
      {std::nullopt, seconds(600)},
      {"not a time", seconds(600)},
      {rfc3339_offset_text(now - hours(2)), hours(22)},
      {rfc3339_offset_text(now - hours(23) - minutes(55)), seconds(600)},
      {rfc3339_offset_text(now - hours(48)), seconds(600)},
      {rfc3339_offset_text(now + hours(1)), seconds(86400)},
  };
  for (const auto& c : cases) EXPECT_EQ(first_refresh_delay(c.stamp, now), c.want) << c.stamp.value_or("none");
}

TEST(VeskStore, RemovalOnlyEverDeletesAnInstalledFolder) {
  testkit::TempDir dir;
  const fs::path installed = dir / "installed";
  make_install(installed / "a", "A");
  make_install(installed / "b", "B");
  make_install(installed / "c" / "deeper", "C");
  // Sits in the right place but has no install.json, so it doesn't count as an install.
  fs::create_directories(installed / "bare");
  make_install(dir / "bundled" / "notes", "N");
  make_install(dir / "outside", "O");
  // The link is a direct child of installed and an install.json can be read through it, yet its
  // target lies outside.
  fs::create_directory_symlink(dir / "outside", installed / "linked");

  const std::string refused = "that isn't an installed vesk";
  // The "/." and "/a/.." forms both name the installed folder itself, though a look at the text
  // alone could take them for something inside it. Accepting one would delete every install.
  for (const fs::path& p : {dir / "bundled" / "notes", installed / "bare", installed / "c" / "deeper",
                            installed / "linked", installed, fs::path(installed.string() + "/."),
                            fs::path(installed.string() + "/a/.."), fs::path("a")})
    EXPECT_EQ(remove_installed(installed, p.string()), refused) << p;
  EXPECT_TRUE(fs::exists(dir / "outside" / "install.json"));
  EXPECT_TRUE(fs::exists(dir / "bundled" / "notes"));

  // A trailing slash still names the same direct child. No value means the removal worked.
  EXPECT_EQ(remove_installed(installed, (installed / "a").string() + "/"), std::nullopt);
  EXPECT_FALSE(fs::exists(installed / "a"));
  EXPECT_EQ(remove_installed(installed, (installed / "b").string()), std::nullopt);
}

struct FakeRegistry : StoreRegistry {
  bool answer = false;
  int lists = 0;
  bool list_registry(StoreState& state) override {
    ++lists;
    state.events->send(store_event::Catalog{false, {}});
    state.events->send(store_event::Catalog{true, {}});
    return answer;
  }
  std::expected<InstalledVesk, std::string> install_from_registry(StoreState& state, bool,
                                                                  const std::string& repository) override {
    // Fails before anything is written, so a broken pull leaves the installed folder as it was.
    if (repository == "broken") return std::unexpected(std::string("it didn't arrive intact"));
    make_install(state.installed_folder / repository, repository);
    // front() needs a list that isn't empty, so the folder has to be made first.
    return read_install_folder(state.installed_folder).front();
  }
};

TEST(VeskStore, EventsInOrder) {
  testkit::TempDir dir;
  // Nothing is received until the thread has ended, so all ten events have to fit in the channel.
  auto events = std::make_shared<StoreEvents>(store_channel_capacity);
  auto requests = std::make_shared<StoreRequests>(store_channel_capacity);
  auto registry = std::make_shared<FakeRegistry>();
  // Makes list_registry report success, which the stamp file checked at the end depends on.
  registry->answer = true;
  StoreState state{events, dir / "bundled", dir / "installed", dir / "catalog-checked", nullptr, registry};
  // These titles differ only in case and count as equal, so the folder decides and y comes before
  // z.
  make_install(dir / "installed" / "z", "notes");
  make_install(dir / "installed" / "y", "Notes");
  std::thread thread(vesk_store_run, state, requests);

  requests->send(store_request::Pull{"fresh", true});
  // Works only because requests are handled in order: the pull before it has to create this folder
  // first.
  requests->send(store_request::Remove{(dir / "installed" / "fresh").string()});
  requests->send(store_request::Pull{"broken", false});
  requests->send(store_request::RefreshCatalog{});
  requests->send(store_request::Stop{});
  // Queued behind Stop, so it must be left alone: no event for it and no folder.
  requests->send(store_request::Pull{"never", false});
  thread.join();

  std::vector<StoreEvent> got;
  while (auto e = events->try_receive()) got.push_back(std::move(*e));
  // Two events at the start, two for each of the two pulls and the removal, and two from the
  // listing.
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(std::get<store_event::BuiltinsInstalled>(got[0]).outcome, 34u);
  auto& first = std::get<store_event::Installed>(got[1]).vesks;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].folder, dir / "installed" / "y") << "equal titles go by folder";
  auto& pulled = std::get<store_event::Pulled>(got[2]);
  EXPECT_TRUE(pulled.is_public);
  ASSERT_TRUE(pulled.outcome);
  EXPECT_EQ(std::get<store_event::Installed>(got[3]).vesks.size(), 3u);
  EXPECT_EQ(std::get<store_event::Removed>(got[4]).error, std::nullopt);
  EXPECT_EQ(std::get<store_event::Installed>(got[5]).vesks.size(), 2u);
  EXPECT_EQ(std::get<store_event::Pulled>(got[6]).outcome.error(), "it didn't arrive intact");
  // The list is sent again after a failed pull too.
  EXPECT_TRUE(std::holds_alternative<store_event::Installed>(got[7]));
  EXPECT_TRUE(std::holds_alternative<store_event::Catalog>(got[8]));
  EXPECT_TRUE(std::holds_alternative<store_event::Catalog>(got[9]));
  EXPECT_FALSE(fs::exists(dir / "installed" / "never"));
  // The listing answered, so the stamp was written.
  auto stamp = parse_rfc3339(testkit::read_file(dir / "catalog-checked"));
  ASSERT_TRUE(stamp);
  EXPECT_LT(system_clock::now() - *stamp, minutes(1));
}

TEST(VeskStore, AClosedRequestChannelEndsTheThread) {
  testkit::TempDir dir;
  auto events = std::make_shared<StoreEvents>(store_channel_capacity);
  auto requests = std::make_shared<StoreRequests>(store_channel_capacity);
  StoreState state{events, dir / "bundled", dir / "installed", dir / "catalog-checked", nullptr, nullptr};
  std::thread thread(vesk_store_run, state, requests);
  // The close may come before the thread has done anything; both start-up events are still
  // expected. If a closed channel didn't end the loop, the join would hang.
  requests->close();
  thread.join();
  EXPECT_EQ(std::get<store_event::BuiltinsInstalled>(*events->try_receive()).outcome, 34u);
  EXPECT_TRUE(std::get<store_event::Installed>(*events->try_receive()).vesks.empty());
}

}  // namespace
}  // namespace tolvane
