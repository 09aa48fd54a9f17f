// The file watcher on real git repositories in temporary folders: the
// burst and its settling, diffs that run nothing the repository names,
// the gate model's summary of a large burst (a fake model on 127.0.0.1),
// the tile-folder follower and the whole thread.
#include "daemon/watcher.hpp"

#include "ai/model_handle.hpp"
#include "base/log.hpp"
#include "daemon/observer.hpp"

#include <base/utf8.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/script_server.hpp>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// A made-up instant. The burst functions take the time as an argument, so the settling tests step
// through it without sleeping.
const Instant t0 = Instant{} + 1000h;

// The identity is given with -c, so commits work on a machine with no git settings, and nothing is
// written to the repository's own configuration. The arguments go as a list, with no shell to
// quote for.
void git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", repo.string(), "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = testkit::run(argv);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// A repository with one committed file.
struct Repo {
  // dir is declared last but is still ready here, since members are built before the constructor's
  // body runs. The commit matters: a diff needs a committed version to compare with.
  Repo() {
    git(dir.path(), {"init", "-q"});
    testkit::write_file(dir.path() / "notes.txt", "one\ntwo\nthree\n");
    git(dir.path(), {"add", "notes.txt"});
    git(dir.path(), {"commit", "-qm", "start"});
  }
  fs::path operator/(const std::string& name) const { return dir.path() / name; }
  testkit::TempDir dir;
};

// Flushes the burst at the given time and returns what reached the sink, so an empty result means
// the burst was not yet due or held nothing.
std::vector<FileChanges> flushed(WatchBurst& burst, std::uint64_t threshold, const GateState* gate, Instant now,
                                 DailyBudget* budget = nullptr) {
  std::vector<FileChanges> out;
  flush_watch_burst(burst, threshold, gate, budget, [&](FileChanges c) { out.push_back(std::move(c)); }, now);
  return out;
}

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
};

TEST_F(Watcher, ABurstIsReportedOnceItHasBeenQuietFor400ms) {
  WatchBurst burst;
  note_change(burst, "/nowhere/a", t0);
  note_change(burst, "/nowhere/b", t0 + 100ms);
  // This change restarts the quiet time but not burst_started. The last change is at 200ms, so the
  // burst falls due at 600ms, and 599ms is still too early.
  note_change(burst, "/nowhere/a", t0 + 200ms);
  EXPECT_EQ(burst.paths, (std::vector<fs::path>{"/nowhere/a", "/nowhere/b"})) << "a path changed twice is listed once";
  EXPECT_EQ(burst.burst_started, t0);
  EXPECT_TRUE(flushed(burst, 8, nullptr, t0 + 599ms).empty());
  EXPECT_EQ(burst.paths.size(), 2u) << "a burst still going is left alone";
  const auto out = flushed(burst, 8, nullptr, t0 + 600ms);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].paths, std::vector<std::string>{"/nowhere/a"});
  EXPECT_EQ(out[0].description, "/nowhere/a") << "no repository, no diff";
  // The whole state is cleared, the set of seen paths included; were a path left in it, its next
  // change would be taken for a duplicate and lost.
  EXPECT_TRUE(burst.paths.empty() && burst.seen.empty() && !burst.last_change && !burst.burst_started);
  EXPECT_TRUE(flushed(burst, 8, nullptr, t0 + 10s).empty());
}

TEST_F(Watcher, IgnoredNamesAreWholeComponents) {
  const std::vector<std::string> ignored = {"node_modules", ".git", "/"};
  // Names are compared with entire path components, at any depth and also the last one, so
  // "node_modules_x" and "my.git" don't match by their beginning or end.
  EXPECT_TRUE(has_ignored_component("/p/node_modules/a.js", {"node_modules"}));
  EXPECT_TRUE(has_ignored_component("p/src/node_modules", {"node_modules"}));
  EXPECT_FALSE(has_ignored_component("/p/node_modules_x/a.js", {"node_modules"}));
  EXPECT_FALSE(has_ignored_component("/p/my.git/a", {".git"}));
  EXPECT_TRUE(has_ignored_component("/p/a", {"/"})) << "the root is the component \"/\"";
}

TEST_F(Watcher, ASmallBurstGivesEachFileWithItsDiff) {
  Repo repo;
  testkit::write_file(repo / "notes.txt", "one\nTWO\nthree\n");
  testkit::write_file(repo / "untracked.txt", "new\n");
  WatchBurst burst;
  note_change(burst, repo / "notes.txt", t0);
  note_change(burst, repo / "untracked.txt", t0);
  // Two paths with a threshold of 2 are still reported one by one, each with its own diff, in the
  // order in which they were noted.
  const auto out = flushed(burst, 2, nullptr, t0 + 1s);
  ASSERT_EQ(out.size(), 2u);
  const std::string notes = (repo / "notes.txt").string();
  EXPECT_TRUE(out[0].description.starts_with(notes + "\n```diff\ndiff --git a/notes.txt b/notes.txt\n"))
      << out[0].description;
  EXPECT_NE(out[0].description.find("\n-two\n+TWO\n"), std::string::npos);
  EXPECT_TRUE(out[0].description.ends_with("three\n```"));
  EXPECT_EQ(out[1].description, (repo / "untracked.txt").string()) << "git shows no diff of an untracked file";
}

TEST_F(Watcher, ALongDiffIsCut) {
  Repo repo;
  testkit::write_file(repo / "notes.txt", std::string(5000, 'x') + "\n");
  const std::string diff = watch_diff(repo / "notes.txt");
  EXPECT_TRUE(diff.ends_with("\n…[diff truncated]"));
  // The limit of 4096 bytes applies to the diff alone; the mark comes on top, so the result is a
  // little longer than the limit.
  EXPECT_EQ(diff.size(), 4096 + std::string("\n…[diff truncated]").size());
  EXPECT_TRUE(diff.starts_with("diff --git"));
}

// A checkout whose own settings name programs for git to run: none of
// them may run when the watcher takes a diff, and the diff still comes.
TEST_F(Watcher, ADiffRunsNothingTheRepositoryNames) {
  Repo repo;
  testkit::TempDir canaries;
  // Each command leaves an empty file with its own name, then copies its input through, so a
  // filter would still deliver content and the file would be the only trace.
  auto touch = [&](std::string_view name) { return fmt::format("touch '{}'; cat", (canaries.path() / name).string()); };
  // The attributes tie every .txt file to the drivers named "evil"; without them the diff.evil and
  // filter.evil settings below would apply to nothing and the test would prove nothing.
  testkit::write_file(repo / ".gitattributes", "*.txt filter=evil diff=evil\n");
  // The repository's commit was made before these settings, and after them the test itself runs
  // only "git config", so a file in the canary folder points to the diff.
  git(repo.dir.path(), {"config", "core.fsmonitor", touch("fsmonitor")});
  git(repo.dir.path(), {"config", "diff.external", touch("external")});
  git(repo.dir.path(), {"config", "diff.evil.command", touch("command")});
  git(repo.dir.path(), {"config", "diff.evil.textconv", touch("textconv")});
  git(repo.dir.path(), {"config", "filter.evil.clean", touch("clean")});
  git(repo.dir.path(), {"config", "filter.evil.process", touch("process")});
  git(repo.dir.path(), {"config", "core.pager", touch("pager")});
  testkit::write_file(repo / "notes.txt", "one\nchanged\nthree\n");

  WatchBurst burst;
  note_change(burst, repo / "notes.txt", t0);
  const auto out = flushed(burst, 8, nullptr, t0 + 1s);
  ASSERT_EQ(out.size(), 1u);
  // The change must still be reported: refusing to take a diff at all would also leave the folder
  // empty, and would pass the last check for the wrong reason.
  EXPECT_NE(out[0].description.find("+changed"), std::string::npos) << out[0].description;
  std::vector<std::string> ran;
  for (const auto& entry : fs::directory_iterator(canaries.path())) ran.push_back(entry.path().filename());
  EXPECT_TRUE(ran.empty()) << "ran: " << fmt::format("{}", fmt::join(ran, ", "));
}

// The folders are numbered as well as the files, so a test can tell a report that lists bare file
// names from one that lists whole paths.
std::vector<fs::path> numbered(std::size_t n) {
  std::vector<fs::path> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back(fmt::format("/w/dir{}/file{}.rs", i, i));
  return out;
}

TEST_F(Watcher, OneMorePathThanTheThresholdIsOneCountedReport) {
  WatchBurst burst;
  for (const fs::path& path : numbered(9)) note_change(burst, path, t0);
  // The limit is inclusive: nine paths at a threshold of 9 give nine reports, and the same nine at
  // a threshold of 8 give one.
  auto out = flushed(burst, 9, nullptr, t0 + 1s);
  EXPECT_EQ(out.size(), 9u) << "a burst of exactly the threshold is reported per file";

  for (const fs::path& path : numbered(9)) note_change(burst, path, t0);
  out = flushed(burst, 8, nullptr, t0 + 1s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].paths.size(), 9u);
  // Six names are listed and the rest counted, 9 less 6 being 3. The report still carries the nine
  // paths, so nothing is lost for a reader of the list.
  EXPECT_EQ(out[0].description, "9 files changed: file1.rs, file2.rs, file3.rs, file4.rs, file5.rs, file6.rs, … 3 more");
}

// A scripted model server and gates that point at it. The scenario is the last part of the
// endpoint's path, so one server can play several behaviours, and a gate picks its own by the
// address it is given.
class FakeModel {
 public:
  FakeModel() : server_(script()) {}
  std::shared_ptr<GateState> gate(const std::string& scenario) const {
    auto gate = std::make_shared<GateState>();
    gate->gate_model = "gate";
    gate->gate_timeout = 5s;
    ai::ProviderSettings settings;
    settings.provider = "ollama";
    settings.model = "gate";
    settings.ollama_endpoint = fmt::format("http://127.0.0.1:{}/{}", server_.port(), scenario);
    auto built = ai::build_ai_provider(settings);
    // A provider that can't be built is recorded as a failure, and the gate is returned without
    // one so that the test doesn't read an empty result.
    EXPECT_TRUE(built);
    if (built) gate->gate_provider = *built;
    return gate;
  }
  // The user message of the last request.
  std::string last_prompt() const {
    const auto lines = server_.log_lines();
    if (lines.empty()) return {};
    // Parsed twice because a log line is a JSON object whose "body" is the request as a string,
    // itself JSON.
    const auto body = nlohmann::json::parse(nlohmann::json::parse(lines.back()).at("body").get<std::string>());
    return body.at("messages").at(1).at("content").get<std::string>();
  }

 private:
  static fs::path script() { return testkit::source_file("src/daemon/tests/servers/fake_gate_model.py"); }
  testkit::ScriptServer server_;
};

TEST_F(Watcher, ALargeBurstIsSummarisedByTheGateModel) {
  FakeModel model;
  struct Row {
    std::string scenario;
    std::size_t paths;
    std::string want;
  };
  const std::string names = "file1.rs, file2.rs, file3.rs, file4.rs, file5.rs, file6.rs";
  // The model's words replace the count only when there are any: a blank summary and a failed
  // request both fall back to the counted text, so a burst is reported either way. The remainders
  // are 45 less 6 and 12 less 6.
  const std::vector<Row> rows = {
      {"summary", 45, "build artifacts regenerated (" + names + ", … 39 more)"},
      {"summary_blank", 45, "45 files changed: " + names + ", … 39 more"},
      {"error", 12, "12 files changed: " + names + ", … 6 more"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario);
    const auto gate = model.gate(row.scenario);
    WatchBurst burst;
    for (const fs::path& path : numbered(row.paths)) note_change(burst, path, t0);
    const auto out = flushed(burst, 8, gate.get(), t0 + 1s);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].description, row.want);
  }

  // The call is the companion's own work: counted, and refused once the
  // hour's calls are spent.
  DailyBudget budget(std::nullopt, 5.0, 1);
  for (std::string want : {"build artifacts regenerated (" + names + ", … 3 more)", "9 files changed: " + names + ", … 3 more"}) {
    WatchBurst burst;
    for (const fs::path& path : numbered(9)) note_change(burst, path, t0);
    const auto out = flushed(burst, 8, model.gate("summary").get(), t0 + 1s, &budget);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].description, want);
  }
  // Still 1 after two bursts, so a refused call is not counted as spent.
  EXPECT_EQ(budget.snapshot().calls, 1u);

  // The sample: the first 30 paths, then past 40 a count and the last ten.
  auto sample_of = [&](std::size_t n) {
    WatchBurst burst;
    for (const fs::path& path : numbered(n)) note_change(burst, path, t0);
    (void)flushed(burst, 8, model.gate("summary").get(), t0 + 1s);
    const std::string prompt = model.last_prompt();
    const auto from = prompt.find("Sample of paths:\n");
    const auto to = prompt.find("\n\nReply with strict JSON");
    EXPECT_NE(from, std::string::npos);
    EXPECT_TRUE(prompt.starts_with(fmt::format("A burst of {} file system changes", n)));
    return prompt.substr(from + 17, to - from - 17);
  };
  std::string want;
  for (std::size_t i = 1; i <= 30; ++i) want += fmt::format("- /w/dir{}/file{}.rs\n", i, i);
  // Below the limit of 40 the sample stops after 30 with no word of the other five. The line feed
  // at the end of the expected text is dropped, as the prompt's next part begins there.
  EXPECT_EQ(sample_of(35), want.substr(0, want.size() - 1));
  // Of 45 paths, 30 open the sample and 10 close it, which leaves 31 to 35 as the 5 counted here.
  want += "- … 5 more …";
  for (std::size_t i = 36; i <= 45; ++i) want += fmt::format("\n- /w/dir{}/file{}.rs", i, i);
  EXPECT_EQ(sample_of(45), want);
}

TEST_F(Watcher, TilesAreFollowedIntoTheirCheckoutsButNeverTheHomeFolder) {
  Repo repo, home_repo;
  testkit::TempDir plain;
  fs::create_directories(repo / "src/deep");
  // Two tiles lie in the same checkout, one deep inside it and one at its root with a trailing
  // slash, and give a single entry. The plain folder has no checkout, and the last one is left out
  // because its root is the home folder.
  const std::vector<std::string> tiles = {(repo / "src/deep").string(), repo.dir.path().string() + "/",
                                          plain.path().string(), home_repo.dir.path().string()};
  EXPECT_EQ(tile_checkouts(tiles, home_repo.dir.path()), std::vector<fs::path>{repo.dir.path()});
}

// Waits for the sink's reports while a real watcher thread runs.
struct Reports {
  FileChangeSink sink() {
    return [this](FileChanges changes) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(changes));
    };
  }
  // Asks again every 20ms for up to 30s. The question is put with the mutex held, so it must not
  // call taken(), which locks the same mutex. The reports stay in the list.
  bool wait_for(const std::function<bool(const std::vector<FileChanges>&)>& done) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(mutex);
        if (done(got)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<FileChanges> taken() {
    std::lock_guard lock(mutex);
    // Hands the reports over and leaves the list empty, so a later check sees only what came in
    // since.
    return std::exchange(got, {});
  }
  std::mutex mutex;
  std::vector<FileChanges> got;
};

bool names(const std::vector<FileChanges>& reports, const fs::path& path) {
  return std::any_of(reports.begin(), reports.end(), [&](const FileChanges& c) {
    return std::find(c.paths.begin(), c.paths.end(), path.string()) != c.paths.end();
  });
}

TEST_F(Watcher, AWriteInAFollowedRepositoryIsReportedAndIgnoredFoldersAreNot) {
  Repo repo;
  fs::create_directories(repo / "node_modules/pkg");
  DaemonConfig config;
  config.watch_tiles = true;  // nothing configured: only tiles are followed
  // Declared before the watcher, so it is destroyed after it and the sink never points at a dead
  // object.
  Reports reports;
  auto watcher = CompanionWatcher::start(config, nullptr, nullptr, reports.sink());
  ASSERT_TRUE(watcher);

  // The tile is an ignored folder, yet its checkout is what gets followed; ignoring applies to the
  // changes inside. The home folder is passed in so the test needn't touch HOME.
  follow_tile_folders_with({(repo / "node_modules").string()}, true, fs::path("/home/nobody"), watcher);
  ASSERT_EQ(watcher->followed(), std::vector<fs::path>{repo.dir.path()});
  // Written before notes.txt, so if it were reported at all, it would be there by the time
  // notes.txt is.
  testkit::write_file(repo / "node_modules/pkg/index.js", "x");
  testkit::write_file(repo / "notes.txt", "one\nthree\n");
  ASSERT_TRUE(reports.wait_for([&](const auto& got) { return names(got, repo / "notes.txt"); }));
  const auto got = reports.taken();
  EXPECT_FALSE(names(got, repo / "node_modules/pkg/index.js"));
  EXPECT_FALSE(names(got, repo / ".git/index"));
  // The search can't come back empty, because wait_for has already seen this path and took nothing
  // out of the list.
  const auto notes = std::find_if(got.begin(), got.end(), [&](const FileChanges& c) { return names({c}, repo / "notes.txt"); });
  EXPECT_NE(notes->description.find("-two"), std::string::npos) << notes->description;

  // Without HOME nothing changes; with tile following off every folder is
  // let go, and writes there go unreported.
  follow_tile_folders_with({}, true, std::nullopt, watcher);
  EXPECT_EQ(watcher->followed(), std::vector<fs::path>{repo.dir.path()});
  follow_tile_folders_with({(repo / "src").string()}, false, fs::path("/home/nobody"), watcher);
  EXPECT_TRUE(watcher->followed().empty());
  testkit::write_file(repo / "notes.txt", "gone\n");
  testkit::write_file(repo / "other.txt", "x");
  // A burst settles after 400ms of quiet, so this leaves ample room for a report that shouldn't
  // come.
  std::this_thread::sleep_for(1500ms);  // longer than a burst takes to settle
  EXPECT_TRUE(reports.taken().empty());

  // A watcher that is gone takes no more requests.
  std::weak_ptr<CompanionWatcher> weak = watcher;
  watcher.reset();
  follow_tile_folders_with({repo.dir.path().string()}, true, fs::path("/home/nobody"), weak);
}

// The watcher's reports go on the companion's command channel; the
// observer makes them a file-change trigger that carries outside words.
TEST_F(Watcher, AConfiguredFolderReachesTheLoopAsAFileChangeTrigger) {
  Repo repo;
  auto commands = std::make_shared<base::Channel<CompanionCommand>>(daemon_channel_capacity);
  auto events = std::make_shared<base::Channel<DaemonEvent>>(daemon_channel_capacity);
  // Without a heartbeat interval no heartbeat can get in ahead, so the first event received below
  // should be the file change.
  auto observer = start_trigger_observer(ObserverSetup{.commands = commands,
                                                       .events = events,
                                                       .heartbeat_interval = std::nullopt,
                                                       .last_brain_call = {},
                                                       .ambient = true,
                                                       .post_system_line = {},
                                                       .clock = {},
                                                       .uniform = {}});
  ASSERT_TRUE(observer);
  DaemonConfig config;
  config.watch_tiles = false;
  config.watch_paths = {repo.dir.path()};
  // The sink holds its own reference to the channel, so the channel lasts as long as the watcher
  // may report. It uses try_send, which keeps the watcher's thread from waiting on a full channel.
  auto watcher = CompanionWatcher::start(config, nullptr, nullptr,
                                         [commands](FileChanges changes) { (void)commands->try_send(std::move(changes)); });
  ASSERT_TRUE(watcher);
  testkit::write_file(repo / "notes.txt", "one\nTWO\nthree\n");

  std::optional<DaemonEvent> event;
  ASSERT_EQ(events->receive(event, std::stop_token{}, 30s), base::ReceiveStatus::Received);
  const auto& trigger = std::get<Trigger>(*event);
  EXPECT_EQ(trigger.kind, TriggerKind::file_change);
  EXPECT_TRUE(trigger.note.starts_with("file changed: " + (repo / "notes.txt").string() + "\n```diff\n")) << trigger.note;
  EXPECT_TRUE(trigger.outside_words);

  EXPECT_TRUE(testkit::has_thread_named("daemon-watcher"));
  // The watcher stops first, so it sends nothing after the shutdown. The observer's thread ends on
  // that command, and a join without it would wait for ever.
  watcher.reset();
  ASSERT_EQ(commands->send(Shutdown{}), base::SendStatus::Sent);
  observer->join();
}

TEST_F(Watcher, TheFollowerReadsTheSettingsAndTheHomeFolderAfresh) {
  Repo repo;
  testkit::TempDir config_home;
  // Points the settings at an empty folder, so the test sees the defaults and not the settings of
  // whoever runs it.
  testkit::EnvGuard xdg("XDG_CONFIG_HOME", config_home.path().string());
  testkit::EnvGuard home("HOME", "/home/nobody");
  DaemonConfig config;
  config.watch_tiles = true;
  auto watcher = CompanionWatcher::start(config, nullptr, nullptr, {});
  ASSERT_TRUE(watcher);
  // A tile may also name a file; its checkout is found all the same.
  const std::vector<std::string> tiles = {(repo / "notes.txt").string()};
  follow_tile_folders(tiles, watcher);
  EXPECT_EQ(watcher->followed(), std::vector<fs::path>{repo.dir.path()}) << "tile following is on by default";
  {
    // Unset for this block only. When it ends HOME is back, so the last request below is decided
    // by the settings file and not by a missing home.
    testkit::EnvGuard no_home("HOME", std::nullopt);
    follow_tile_folders({}, watcher);
    EXPECT_EQ(watcher->followed(), std::vector<fs::path>{repo.dir.path()}) << "without HOME nothing changes";
  }
  fs::create_directories(config_home.path() / "tolvane");
  // The watcher was started with tile following on, and it isn't restarted. That this takes effect
  // shows the file is read again for each request.
  testkit::write_file(config_home.path() / "tolvane" / "config.toml", "[daemon]\nwatch_tiles = false\n");
  follow_tile_folders(tiles, watcher);
  EXPECT_TRUE(watcher->followed().empty());
}

TEST_F(Watcher, NothingToWatchAndNoTilesMeansNoWatcher) {
  DaemonConfig config;
  config.watch_tiles = false;
  // A configured folder that doesn't exist counts as nothing to watch, so start returns null and
  // no thread is left idle.
  config.watch_paths = {"/no/such/folder"};
  EXPECT_FALSE(CompanionWatcher::start(config, nullptr, nullptr, {}));
}

}  // namespace
}  // namespace tolvane::daemon
