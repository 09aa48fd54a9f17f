// The watcher thread's loop, the burst's report with its diffs or the gate
// model's summary, and the tile-folder follower.
#include "daemon/watcher.hpp"

#include "ai/model_handle.hpp"
#include "base/git_output.hpp"
#include "base/log.hpp"
#include "daemon/daemon_config_load.hpp"
#include "daemon/gate_verdicts.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace tolvane::daemon {

namespace fs = std::filesystem;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

namespace {

const log::Target logger{"tolvane::daemon::watcher"};

constexpr auto settle_after = 400ms;  // a burst is over once it has been quiet this long
// The limit is in bytes, not characters, and applies to the diff of one file.
constexpr std::size_t diff_bytes = 4096;
constexpr std::size_t named_paths = 6;
constexpr std::size_t sample_head = 30;
constexpr std::size_t sample_tail = 10;
// Equals `sample_head` plus `sample_tail`, so the last 10 paths of a sample cannot overlap its
// first 30. Change the three together.
constexpr std::size_t sample_gap_above = 40;

constexpr std::string_view summary_system =
    "You are a terse classifier. Reply with strict JSON only — no preamble. Default to short, structural "
    "descriptions over file enumerations.";

// Paths may hold bytes that are not valid UTF-8, so text meant for the log, the model or the sink
// goes through here. Keep the `fs::path` itself for file access.
std::string display(const fs::path& path) { return base::utf8_lossy(path.native()); }

// The names of the filter drivers the repository's settings define: their
// clean commands would run on the file being compared.
std::vector<std::string> filter_drivers(const fs::path& folder) {
  std::vector<std::string> names;
  const auto keys = git_output(folder, {"config", "--name-only", "--get-regexp", "^filter\\."});
  if (!keys) return names;
  std::string_view rest = *keys;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    constexpr std::string_view prefix = "filter.";
    // The name lies between the prefix and the last dot, because a driver name may contain dots
    // itself: "filter.lfs.clean" gives "lfs" and "filter.a.b.clean" gives "a.b". A key with
    // nothing between the two is skipped.
    const std::size_t last_dot = key.rfind('.');
    if (!key.starts_with(prefix) || last_dot <= prefix.size()) continue;
    std::string name(key.substr(prefix.size(), last_dot - prefix.size()));
    // One driver usually has several keys, such as clean, smudge and process, and is listed once.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::string burst_names(const std::vector<fs::path>& paths) {
  std::string names;
  for (std::size_t i = 0; i < std::min(paths.size(), named_paths); ++i) {
    const fs::path name = paths[i].filename();
    if (!names.empty()) names += ", ";
    // A path that ends in a slash or a dot has no useful last part, so it is shown in full.
    names += name.empty() || name == "." || name == ".." ? display(paths[i]) : display(name);
  }
  // Nine paths give six names followed by "… 3 more".
  if (paths.size() > named_paths) names = fmt::format("{}, … {} more", names, paths.size() - named_paths);
  return names;
}

std::string burst_sample(const std::vector<fs::path>& paths) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < std::min(paths.size(), sample_head); ++i) lines.push_back("- " + display(paths[i]));
  // For 100 paths the sample is the first 30, a line saying 60 more, and the last 10. This keeps
  // the prompt short however large the burst is.
  if (paths.size() > sample_gap_above) {
    lines.push_back(fmt::format("- … {} more …", paths.size() - sample_gap_above));
    for (std::size_t i = paths.size() - sample_tail; i < paths.size(); ++i) lines.push_back("- " + display(paths[i]));
  }
  std::string sample;
  for (const std::string& line : lines) {
    if (!sample.empty()) sample += '\n';
    sample += line;
  }
  return sample;
}

// The gate model's sentence about the burst; none without a model, on a
// failed call or without a non-blank "summary".
std::optional<std::string> burst_summary(const GateState* gate, DailyBudget* budget, const std::vector<fs::path>& paths) {
  // Each early return here leaves the caller with its plain "N files changed" text, so a burst is
  // reported whether or not a model can be asked.
  if (!gate || !gate->gate_provider) return std::nullopt;
  if (budget) {
    // Asked before the request is built, so a refused burst costs no model call. It counts as an
    // ambient turn because no user asked for it.
    if (const auto refused = budget->check_and_count(TurnKind::Ambient)) {
      logger.debug("daemon watcher :: no summary of the burst: {}", *refused);
      return std::nullopt;
    }
  }
  ai::RoleRequest request;
  request.model = gate->gate_model;
  request.messages.push_back({.text = std::string(summary_system), .cache = false, .role = ai::MessageRole::System});
  // The doubled braces are format escapes; the model sees single ones around the JSON it should
  // return.
  request.messages.push_back(
      {.text = fmt::format(
           "A burst of {} file system changes just landed in tolvane's watch list. Summarize what this burst represents "
           "in ONE short sentence (≤20 words) — focus on the *pattern* (e.g. \"build artifacts regenerated\", "
           "\"src/daemon/* refactor in progress\", \"test suite re-running\"). Don't enumerate filenames.\n\nSample of "
           "paths:\n{}\n\nReply with strict JSON: {{\"summary\": \"<one short sentence>\"}}",
           paths.size(), burst_sample(paths)),
       .cache = false,
       .role = ai::MessageRole::User});
  // A negative timeout is raised to zero, because the casts to unsigned types below would turn it
  // into a huge wait. 1500 ms becomes 1 second and 500,000,000 nanoseconds.
  const auto timeout = std::max<std::chrono::milliseconds::rep>(gate->gate_timeout.count(), 0);
  request.timeout = {.seconds = static_cast<std::uint64_t>(timeout / 1000),
                     .nanoseconds = static_cast<std::uint32_t>(timeout % 1000 * 1'000'000)};
  request.max_tokens = 256;
  request.temperature = 0.0f;
  request.no_thinking = false;
  const auto reply = gate->gate_provider->complete(request);
  if (!reply) return std::nullopt;
  // Charged before the reply is read, since an answer without a usable summary has used its tokens
  // all the same.
  if (budget && reply->usage)
    budget->charge(reply->model, ReplyUsage{.input = reply->usage->input_tokens,
                                            .output = reply->usage->output_tokens,
                                            .cache_read = reply->usage->cache_read_tokens,
                                            .cache_write = reply->usage->cache_write_tokens});
  std::optional<std::string> summary = read_summary_verdict(reply->text);
  // Thinking is left on for this request, so the JSON may stand in the thinking text instead of
  // the answer. The answer is tried first.
  if (!summary) summary = read_summary_verdict(reply->thinking);
  if (!summary) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(*summary);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// What the watcher thread works with. The thread holds its own shared pointer to this, so the
// record stays alive after the `CompanionWatcher` is gone and the detached thread can finish its
// current round. Apart from `stop`, the fields are set in `start` before the thread exists and are
// not reassigned later, so they are read without a lock.
struct CompanionWatcher::Shared {
  std::atomic<bool> stop{false};  // read without a lock before every wait
  std::shared_ptr<FileWatch> watch;
  std::shared_ptr<const GateState> gate;
  std::shared_ptr<DailyBudget> budget;
  FileChangeSink sink;
  std::vector<std::string> ignored;
  // Overwritten by the configured value in `start`.
  std::uint64_t threshold = 8;
};

namespace {

// Gathers changes into one burst and reports it after 400 ms of quiet. The burst belongs to this
// thread alone and needs no lock. Git, the model call and the sink all run on this thread, so the
// next batch is not fetched until they return.
void watcher_loop(std::shared_ptr<CompanionWatcher::Shared> shared) {
  pthread_setname_np(pthread_self(), "daemon-watcher");
  WatchBurst burst;
  while (!shared->stop.load()) {
    // Nothing pending: sleep until a change. Pending: until it settles.
    std::optional<std::chrono::milliseconds> limit;
    if (burst.last_change) {
      const auto left = *burst.last_change + settle_after - std::chrono::steady_clock::now();
      // Rounded up, so the wait does not end just short of the quiet period and spin through
      // zero-length waits. A change 150 ms ago leaves 250 ms to wait; an overdue burst gives zero
      // instead of a negative limit.
      limit = std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    WatchBatch batch;
    const WatchWait waited = shared->watch->next_batch(batch, limit);
    // A closed watch ends the thread, and a burst that has not settled yet is dropped unreported.
    if (waited == WatchWait::Closed) break;
    if (waited == WatchWait::Batch) {
      if (!batch) {
        logger.warn("daemon watcher :: notify error: {}", batch.error());
        // An error does not discard the pending burst; the next round works out its remaining wait
        // again.
        continue;
      }
      const Instant now = std::chrono::steady_clock::now();
      std::size_t dropped = 0;
      for (fs::path& path : *batch) {
        // Ignored paths do not reach `note_change`, so steady writes in a build folder neither
        // enter the burst nor put off its report.
        if (has_ignored_component(path, shared->ignored)) ++dropped;
        else note_change(burst, std::move(path), now);
      }
      if (dropped > 0) logger.debug("daemon watcher :: dropped {} ignored-path event(s)", dropped);
    }
    // The wait may have lasted long, so the flag is read again before a flush that could run git
    // or call the model.
    if (shared->stop.load()) break;
    // Called after a timeout and after a batch alike. Right after a new change it returns at once,
    // because the quiet period has just started again.
    flush_watch_burst(burst, shared->threshold, shared->gate.get(), shared->budget.get(), shared->sink,
                      std::chrono::steady_clock::now());
  }
}

}  // namespace

void note_change(WatchBurst& burst, fs::path path, Instant now) {
  if (!burst.burst_started) burst.burst_started = now;
  // The insert copies the path and reports whether it is new; the move comes after that. A path
  // changed five times is thus listed once, at the place where it was first seen.
  if (burst.seen.insert(path).second) burst.paths.push_back(std::move(path));
  // Updated for repeated paths too, so a file that keeps being written holds the burst open until
  // it rests.
  burst.last_change = now;
}

// Matches whole components exactly: "build" drops "/work/build/a.o" but keeps
// "/work/builder/a.cpp".
bool has_ignored_component(const fs::path& path, const std::vector<std::string>& ignored) {
  for (const fs::path& component : path)
    if (std::find(ignored.begin(), ignored.end(), component.native()) != ignored.end()) return true;
  return false;
}

// Returns an empty text when there is nothing to show: the path has no parent folder, git fails,
// or git sees no difference, as for an untracked file. The caller then reports the path alone.
std::string watch_diff(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return {};
  // A repository's settings can name programs a diff would run: a
  // file-system monitor, an external diff, a text conversion, the clean
  // filter of a file's attributes. The watched folders are anyone's
  // checkouts, so none of them runs.
  std::vector<std::string> args = {"-c", "core.fsmonitor="};
  // Git has no single switch to turn filters off, so each driver found is overridden by name. The
  // `-c` pairs have to come before the word "diff", because git reads them as its own options just
  // there.
  for (const std::string& driver : filter_drivers(folder)) {
    args.insert(args.end(), {"-c", "filter." + driver + ".clean=", "-c", "filter." + driver + ".process="});
  }
  // The "--" keeps a file name that looks like an option or a revision from being read as one.
  args.insert(args.end(), {"diff", "--no-ext-diff", "--no-textconv", "-U2", "--no-color", "--", path.native()});
  const auto out = git_output(folder, args);
  if (!out) return {};
  const std::string_view diff = base::trim_white_space(*out);
  if (diff.size() <= diff_bytes) return std::string(diff);
  // Cut on a character boundary, so a multi-byte character at the limit is not split into invalid
  // text.
  return std::string(base::utf8_prefix(diff, diff_bytes)) + "\n…[diff truncated]";
}

void flush_watch_burst(WatchBurst& burst, std::uint64_t threshold, const GateState* gate, DailyBudget* budget,
                       const FileChangeSink& sink, Instant now) {
  // Does nothing until the burst has settled, so it may be called at any time. `now` is passed in,
  // which lets the caller decide the moment the quiet period is measured against.
  if (!burst.last_change || now - *burst.last_change < settle_after) return;
  // The paths are taken out and the burst reset before git, the model or the sink is used.
  // Clearing `seen` lets the same file be reported again in the next burst.
  std::vector<fs::path> paths = std::move(burst.paths);
  burst.paths.clear();
  burst.seen.clear();
  burst.burst_started.reset();
  burst.last_change.reset();
  if (paths.empty()) return;

  // With a threshold of 8, eight files give eight separate reports with their diffs, while nine
  // give one report with a single sentence and no diffs.
  if (paths.size() <= threshold) {
    for (const fs::path& path : paths) {
      std::string text = display(path);
      if (const std::string diff = watch_diff(path); !diff.empty()) text = fmt::format("{}\n```diff\n{}\n```", text, diff);
      if (sink) sink(FileChanges{{display(path)}, std::move(text)});
    }
    return;
  }

  const std::string names = burst_names(paths);
  const auto summary = burst_summary(gate, budget, paths);
  std::string text = summary ? fmt::format("{} ({})", *summary, names) : fmt::format("{} files changed: {}", paths.size(), names);
  logger.info("daemon watcher :: burst of {} paths summarized: {}", paths.size(), text);
  // The text names at most six files, but `paths` carries the whole list for the sink.
  FileChanges changes{{}, std::move(text)};
  for (const fs::path& path : paths) changes.paths.push_back(display(path));
  if (sink) sink(std::move(changes));
}

// Finds the checkout around each tile's folder by walking up to the nearest ".git". Folders
// outside a checkout add nothing, so a tile opened somewhere else does not cause that place to be
// watched.
std::vector<fs::path> tile_checkouts(const std::vector<std::string>& tile_folders, const fs::path& home) {
  std::vector<fs::path> wanted;
  const fs::path normal_home = home.lexically_normal();
  for (const std::string& text : tile_folders) {
    if (text.empty()) continue;
    std::optional<fs::path> checkout;
    fs::path start = fs::path(text).lexically_normal();
    // Drops a trailing slash, as "/work/app/" and "/work/app" compare as different paths and would
    // be listed twice. The root "/" has no relative part and is left alone.
    if (start.has_relative_path() && start.filename().empty()) start = start.parent_path();
    for (fs::path folder = start;; folder = folder.parent_path()) {
      std::error_code error;
      // The entry itself is tested without following links, and its type does not matter: in a
      // linked worktree or a submodule ".git" is a file.
      if (fs::exists(fs::symlink_status(folder / ".git", error))) {
        checkout = folder;
        break;
      }
      // The parent of the root is the root itself, and a relative path runs out into an empty one;
      // without this test the walk would not end.
      if (folder == folder.parent_path() || folder.empty()) break;
    }
    if (!checkout) continue;
    std::error_code error;
    // A home folder that is itself a checkout would put everything below it under watch. The
    // second test catches a home reached by another name, such as through a link. The walk has
    // stopped by then, so no checkout further up is tried.
    if (*checkout == normal_home || fs::equivalent(*checkout, home, error)) continue;
    if (!fs::is_directory(*checkout, error)) continue;
    // Two tiles in different folders of one checkout ask for a single watch.
    if (std::find(wanted.begin(), wanted.end(), *checkout) == wanted.end()) wanted.push_back(*checkout);
  }
  return wanted;
}

// Returns null when the watch cannot be opened, when there is nothing to watch, or when the thread
// cannot start. A path that cannot be watched is logged and skipped, and the others go on.
std::shared_ptr<CompanionWatcher> CompanionWatcher::start(const DaemonConfig& config, std::shared_ptr<const GateState> gate,
                                                          std::shared_ptr<DailyBudget> budget, FileChangeSink sink) {
  auto opened = FileWatch::open(config.watch_ignore);
  if (!opened) {
    logger.warn("daemon watcher :: cannot watch files ({}) — file changes go unnoticed", opened.error());
    return nullptr;
  }
  std::shared_ptr<FileWatch> watch = std::move(*opened);
  std::size_t watched = 0;
  for (const fs::path& path : config.watch_paths) {
    if (auto done = watch->watch(path); done) {
      logger.info("daemon watcher :: watching {}", display(path));
      ++watched;
    } else {
      logger.warn("daemon watcher :: skipping {} ({})", display(path), done.error());
    }
  }
  // With tile following on, an empty start is allowed, because `follow` can add folders later.
  if (watched == 0 && !config.watch_tiles) {
    logger.warn("daemon watcher :: no paths reachable, disabling");
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  shared->watch = watch;
  shared->gate = std::move(gate);
  shared->budget = std::move(budget);
  shared->sink = std::move(sink);
  shared->ignored = config.watch_ignore;
  shared->threshold = config.watch_summary_threshold;
  try {
    // The thread gets its own copy of the shared pointer and is detached, so nobody joins it; it
    // ends through `stop` or the closed watch.
    std::thread(watcher_loop, shared).detach();
  } catch (const std::system_error& error) {
    logger.warn("daemon watcher :: cannot start its thread ({})", error.what());
    return nullptr;
  }
  // Made after the thread has started, and given both members straight away, because the
  // destructor uses both without a null test.
  std::shared_ptr<CompanionWatcher> watcher(new CompanionWatcher);
  watcher->shared_ = std::move(shared);
  watcher->watch_ = std::move(watch);
  return watcher;
}

CompanionWatcher::~CompanionWatcher() {
  // The flag is set before the watch is closed, so a thread woken by the close finds it set. This
  // does not wait for the thread: a flush already under way may still call the sink, so whatever
  // the sink uses must stay alive beyond this object.
  shared_->stop.store(true);
  watch_->close();
}

void CompanionWatcher::follow(const std::vector<fs::path>& wanted) {
  // Held through the whole update, so two callers cannot mix their changes and `followed` sees
  // either the old list or the new one.
  std::lock_guard lock(followed_mutex_);
  // The comparison depends on order. A list that is merely reordered passes it, but then the loops
  // below find nothing to remove or add.
  if (wanted == followed_) return;
  for (const fs::path& folder : followed_)
    if (std::find(wanted.begin(), wanted.end(), folder) == wanted.end()) watch_->unwatch(folder);
  for (const fs::path& folder : wanted) {
    if (std::find(followed_.begin(), followed_.end(), folder) != followed_.end()) continue;
    if (auto done = watch_->watch(folder); done) logger.info("daemon watcher :: following a tile into {}", display(folder));
    else logger.warn("daemon watcher :: cannot watch {} ({})", display(folder), done.error());
  }
  followed_ = wanted;
}

std::vector<fs::path> CompanionWatcher::followed() const {
  std::lock_guard lock(followed_mutex_);
  return followed_;
}

void follow_tile_folders_with(const std::vector<std::string>& tile_folders, bool watch_tiles,
                              const std::optional<fs::path>& home, const std::weak_ptr<CompanionWatcher>& watcher) {
  std::vector<fs::path> wanted;
  if (watch_tiles) {
    // A broken environment must never widen the watches.
    if (!home || home->empty()) return;
    wanted = tile_checkouts(tile_folders, *home);
  }
  // The caller holds a weak pointer, so the watcher may be gone by now; locking it keeps it alive
  // until `follow` returns.
  const auto alive = watcher.lock();
  if (!alive) return;
  alive->follow(wanted);
}

void follow_tile_folders(const std::vector<std::string>& tile_folders, const std::weak_ptr<CompanionWatcher>& watcher) {
  // The settings are loaded on each call, not kept from `start`. An empty HOME is treated like a
  // missing one.
  const DaemonConfig config = daemon_config_load();
  const char* home = std::getenv("HOME");
  follow_tile_folders_with(tile_folders, config.watch_tiles,
                           home && *home ? std::optional<fs::path>(home) : std::nullopt, watcher);
}

}  // namespace tolvane::daemon
