// Reaching every vesk tile, open or held for reopening, asking the store
// for fresh listings, and a person with no data folder, for whom vesks are
// off with a warning.
#include "app/vesk/vesk_host.hpp"
#include "app/commands/later_targets.hpp"
#include "app/deck/close_tabs.hpp"
#include "app/vesk/vesk_store.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "shell/shell_session.hpp"
#include "viewer/viewer_state.hpp"
#include "vesk/vesk_state.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>
#include <sstream>

namespace tolvane::app {
namespace {

Tab vesk_tab(std::uint64_t id, const std::string& name) {
  Tab tab;
  tab.id = id;
  auto payload = make_tab_payload<VeskState>();
  payload->view = view_new(LocalVeskSource{.folder = "/vesks/" + name}, name, "key-" + name);
  tab.kind = std::move(payload);
  return tab;
}

TEST(VeskHost, AllViewsAreOpenOnesInTabOrderThenHeldOnesOldestFirst) {
  App app;
  app.tabs.push_back(vesk_tab(1, "a"));
  Tab viewer;
  viewer.id = 2;
  viewer.kind = make_tab_payload<ViewerState>();
  app.tabs.push_back(std::move(viewer));
  app.tabs.push_back(vesk_tab(3, "b"));
  app.tabs.push_back(vesk_tab(4, "c"));
  app.tabs.push_back(vesk_tab(5, "d"));
  close_tab(app, 3);  // c, held first
  close_tab(app, 0);  // then a
  std::vector<std::string> names;
  for (const VeskView* view : all_vesk_views(app)) names.push_back(view->source.folder.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "c", "a"}));
}

TEST(VeskHost, RefreshingTheCatalogShowsBothListingsAsBeingLookedFor) {
  App app;
  refresh_vesk_catalog(app);  // no vesk host yet: nothing to do
  app.vesks = std::make_shared<VeskAppState>();
  app.vesks->store.listings[0].kind = RegistryListing::Kind::Failed;
  app.vesks->store.listings[0].message = "the hub said no";
  app.vesks->store.listings[1].kind = RegistryListing::Kind::Listed;
  refresh_vesk_catalog(app);  // no store thread: the request is dropped
  for (const RegistryListing& listing : app.vesks->store.listings) {
    EXPECT_EQ(listing.kind, RegistryListing::Kind::Looking);
    EXPECT_TRUE(listing.message.empty());
  }
}

// Becomes `uid`, a user the system has no entry for (so no home folder
// to be found), as root can; else in a user namespace of its own, where
// the same uid has no entry either. False when neither is possible.
bool become_unknown_user(uid_t uid) {
  if (::geteuid() == 0) return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
  const uid_t outside = ::getuid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  const std::string map = std::to_string(uid) + " " + std::to_string(outside) + " 1";
  const int fd = ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
  if (fd >= 0) ::close(fd);
  return written && ::getuid() == uid;
}

// Nothing names a data folder: no TOLVANE_HOME, no XDG_DATA_HOME, no HOME,
// and a user without a passwd entry. Vesks are then off, a vesk folder
// asked for is not opened, both are warned about, and no folder is made
// in the working folder in place of the data folder.
TEST(VeskHost, WithoutADataFolderVesksAreOffAndThePersonIsWarned) {
  testkit::TempDir dir;
  const std::filesystem::path vesk = dir / "notes", work = dir / "work";
  std::filesystem::create_directories(vesk);
  std::filesystem::create_directories(work);
  testkit::write_file(vesk / "vesk.json", R"({"slug":"notes","version":"1.0.0","title":"Notes"})");
  // The child runs as another user: it must reach the folders.
  for (const auto& path : {dir.path(), vesk, work}) ::chmod(path.c_str(), 0777);
  uid_t uid = 54321;
  while (::getpwuid(uid)) ++uid;

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain calls here, and an _exit: no test assertions in the child.
    ::close(report[0]);
    std::ostringstream out;
    for (const char* name : {"TOLVANE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) ::unsetenv(name);
    if (::chdir(work.c_str()) != 0 || !become_unknown_user(uid)) {
      out << "skip\n";
    } else if (data_dir()) {
      out << "data folder " << data_dir()->string() << "\n";
    } else {
      std::vector<std::string> warnings;
      log::install_for_tests({.filter = "info", .to_stderr = false,
                              .capture = [&](log::Level level, std::string_view, std::string_view message) {
                                if (level == log::Level::Warn) warnings.emplace_back(message);
                              }});
      App app;
      const bool named = open_vesk_folder(app, vesk.string());
      out << "named " << named << "\n";
      out << "enabled " << (app.vesks && app.vesks->sources.enabled) << "\n";
      out << "tabs " << app.tabs.size() << "\n";
      out << "made " << std::distance(std::filesystem::directory_iterator(work), {}) << "\n";
      for (const std::string& warning : warnings) out << "warn " << warning << "\n";
    }
    const std::string text = out.str();
    [[maybe_unused]] const auto written = ::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  if (text == "skip\n") GTEST_SKIP() << "can't become a user the system doesn't know";
  const std::string off = "vesks :: there's no data folder to keep vesks in, so vesks are off\n";
  const std::string refused = "vesks :: vesks are off (there's no data folder), so " + std::filesystem::canonical(vesk).string() +
                              " isn't opened\n";
  EXPECT_EQ(text, "named 1\nenabled 0\ntabs 0\nmade 0\nwarn " + off + "warn " + refused);
}

}  // namespace
}  // namespace tolvane::app

namespace tolvane::app {
namespace {

// A shell's own title is what its programs set, often a command line: a
// vesk gets the user's title or the folder instead. A console's folder
// stays in the app.
TEST(VeskHost, TilesNameShellsByTheUsersTitleOrFolderNeverTheirOwnTitle) {
  App app;
  struct Case {
    std::optional<std::string> user_title;
    std::optional<std::string> cwd;
    bool console;
    std::string title;
    bool has_cwd;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/srv/app/src", false, "/…/app/src", true},
      {"  ", std::nullopt, false, "shell", false},
      {"deploy", "/srv/app", false, "deploy", true},
      {std::nullopt, "/srv/app", true, "ssh box: vim notes", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Tab tab;
    tab.id = i + 1;
    tab.title = cases[i].console ? "ssh box: vim notes" : "vim secret-plans.txt";
    tab.user_title = cases[i].user_title;
    tab.cwd = cases[i].cwd;
    if (cases[i].console) tab.shell()->link = ConsoleLink{};
    app.tabs.push_back(std::move(tab));
  }
  app.active = 2;
  const std::vector<TileSummary> tiles = vesk_tile_summaries(app);
  ASSERT_EQ(tiles.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(tiles[i].title, cases[i].title) << i;
    EXPECT_EQ(tiles[i].cwd.has_value(), cases[i].has_cwd) << i;
    EXPECT_EQ(tiles[i].hot, i == 2) << i;
  }
  EXPECT_EQ(tiles[3].kind, "machine");
  EXPECT_EQ(tiles[0].kind, "shell");
}

}  // namespace
}  // namespace tolvane::app
