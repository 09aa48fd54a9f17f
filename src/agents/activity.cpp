// The activity stream's feed, merge, trim and drain.
#include "agents/activity.hpp"

#include "agents/activity_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvane::agents {

// Collects what agents do into a bounded feed and copies it into streams for display.
// ActivityFeed::publish numbers entries and keeps the recent ones under a mutex; complete later
// attaches a result to an entry that was waiting for it. activity_drain fetches the entries past a
// stream's last sequence and either merges them by time or, while the stream is paused, parks them
// until activity_resume. Feed and streams share the same immutable entries through handles, and
// only the result slot is filled in after publishing.
std::string_view agent_name(const AgentOrigin& origin) {
  return std::visit([](const auto& o) -> std::string_view { return o.name; }, origin);
}

// The prefix keeps agents of different kinds apart even when their names are equal. Local agents
// are keyed by session, so two with the same name stay distinct.
std::string agent_key(const AgentOrigin& origin) {
  if (const auto* local = std::get_if<LocalAgent>(&origin)) return fmt::format("cc/{}", local->session_id);
  if (const auto* platform = std::get_if<PlatformAgent>(&origin)) return fmt::format("brammock/{}", platform->name);
  if (const auto* machine = std::get_if<MachineAgent>(&origin))
    return fmt::format("machine/{}/{}", machine->machine, machine->name);
  // The last alternative is taken without a test, so a new kind of origin needs its own branch
  // above or std::get throws.
  const auto& remote = std::get<RemoteAgent>(origin);
  return fmt::format("remote/{}/{}", remote.computer, remote.name);
}

std::string agent_where_label(const AgentOrigin& origin) {
  if (const auto* platform = std::get_if<PlatformAgent>(&origin))
    return platform->machine ? fmt::format("brammock, on the machine {}", *platform->machine) : "brammock";
  if (const auto* machine = std::get_if<MachineAgent>(&origin)) return fmt::format("on the machine {}", machine->machine);
  if (const auto* remote = std::get_if<RemoteAgent>(&origin)) return fmt::format("on {}", remote->computer);
  return "";
}

std::string_view activity_kind_word(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::Prompt: return "your prompt";
    case ActivityKind::Said: return "what it said";
    case ActivityKind::ToolCall: return "a tool call";
    case ActivityKind::Commit: return "a commit";
    case ActivityKind::TurnFinished: return "finished its turn";
    case ActivityKind::Working: return "working";
    case ActivityKind::RunStarted: return "a run started";
    case ActivityKind::RunFinished: return "a run finished";
    case ActivityKind::RunFailed: return "a run failed";
    case ActivityKind::RunStopped: return "a run stopped";
    case ActivityKind::Note: return "a note";
  }
  return "a note";
}

// Rounding down rather than toward zero keeps the seconds and nanoseconds non-negative before
// 1970: one second before the epoch becomes day -1, second 86399.
ActivityTime activity_time_from(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const auto rest = at - day;
  const auto whole = floor<seconds>(rest);
  return ActivityTime{static_cast<std::int32_t>(day.time_since_epoch().count()),
                      static_cast<std::uint32_t>(whole.count()),
                      static_cast<std::uint32_t>(duration_cast<nanoseconds>(rest - whole).count())};
}

std::string entry_title(const ActivityEntry& entry) {
  const std::string_view line = entry.title.empty() ? activity_kind_word(entry.kind) : std::string_view(entry.title);
  return std::string(agent_name(entry.origin)) + " · " + collapse_ws_clip(line, 40);
}

// Counts the text an entry carries, not the size of its structs. The sum grows when a result is
// filled in, which is why complete trims again.
std::size_t activity_entry_bytes(const ActivityEntry& entry) {
  std::size_t bytes = entry.title.size() + entry.text.size() + entry.folder.value_or("").size() +
                      entry.helper.value_or("").size();
  for (const ActivityPart& part : entry.parts) bytes += part.title.size() + part.text.size();
  bytes += std::visit(
      [](const auto& o) {
        std::size_t n = o.name.size();
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, LocalAgent>) n += o.session_id.size() + o.detail.size() + o.helper.value_or("").size();
        if constexpr (std::is_same_v<T, PlatformAgent>) n += o.machine.value_or("").size();
        if constexpr (std::is_same_v<T, MachineAgent>) n += o.machine.size();
        if constexpr (std::is_same_v<T, RemoteAgent>) n += o.computer.size();
        return n;
      },
      entry.origin);
  for (const auto& [key, value] : entry.facts) bytes += key.size() + value.size();
  if (const auto result = entry.result.get()) bytes += result->text.size();
  return bytes + entry.key.size() + entry.result_key.value_or("").size();
}

// Drops entries from the front until both the count and the byte limit hold, then erases them in
// one go. An entry that exceeds the byte limit alone is dropped too, so the list can end up empty.
void activity_trim(std::vector<EntryHandle>& entries) {
  std::size_t total = 0;
  for (const EntryHandle& entry : entries) total += activity_entry_bytes(*entry);
  std::size_t drop = 0;
  while (drop < entries.size() && (entries.size() - drop > activity_max_entries || total > activity_max_bytes)) {
    total -= activity_entry_bytes(*entries[drop]);
    ++drop;
  }
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Needs stream.entries already sorted by time and then sequence; the batch may come in any order.
// Late entries with an older time land in the middle, not at the end.
void activity_merge(ActivityStream& stream, const std::vector<EntryHandle>& batch) {
  auto before = [](const EntryHandle& a, const EntryHandle& b) {
    if (a->time != b->time) return a->time < b->time;
    return a->sequence < b->sequence;
  };
  for (const EntryHandle& entry : batch) {
    auto at = std::upper_bound(stream.entries.begin(), stream.entries.end(), entry, before);
    stream.entries.insert(at, entry);
  }
  activity_trim(stream.entries);
  stream.changed = true;
  stream.dirty = true;
}

void activity_resume(ActivityStream& stream) {
  if (!stream.paused) return;
  // Takes the parked entries and leaves pending empty, so a second pause starts afresh.
  std::vector<EntryHandle> pending = std::exchange(stream.pending, {});
  stream.paused = false;
  activity_merge(stream, pending);
}

ActivityResultSlot::ActivityResultSlot(const ActivityResultSlot& other) {
  if (const ActivityResult* result = other.get()) value_.store(new ActivityResult(*result), std::memory_order_release);
}

ActivityResultSlot& ActivityResultSlot::operator=(const ActivityResultSlot& other) {
  if (this == &other) return *this;
  // The copy is made before the swap, so a failed allocation leaves the old result in place. The
  // swap then frees that old result, and pointers obtained earlier from get() on this slot become
  // invalid.
  const ActivityResult* copy = other.get() ? new ActivityResult(*other.get()) : nullptr;
  delete value_.exchange(copy, std::memory_order_acq_rel);
  return *this;
}

ActivityResultSlot::~ActivityResultSlot() { delete value_.load(std::memory_order_acquire); }

// Const because published entries are shared as const. The first result wins: the exchange
// succeeds only on an empty slot, and a loser's copy is freed by the unique_ptr, which gives up
// ownership only on success.
bool ActivityResultSlot::fill(ActivityResult result) const {
  auto made = std::make_unique<const ActivityResult>(std::move(result));
  const ActivityResult* empty = nullptr;
  if (!value_.compare_exchange_strong(empty, made.get(), std::memory_order_acq_rel)) return false;
  made.release();
  return true;
}

namespace {

ActivityTime later_by_a_minute(ActivityTime t) {
  constexpr std::uint32_t day = 86'400;
  t.seconds += 60;
  // Carries into the next day: 86,399 plus 60 gives second 59 of the following day.
  if (t.seconds >= day) {
    t.seconds -= day;
    ++t.days;
  }
  return t;
}

}  // namespace

EntryHandle ActivityFeed::publish(ActivityEntry entry) {
  return publish(std::move(entry), activity_time_from(std::chrono::system_clock::now()));
}

EntryHandle ActivityFeed::publish(ActivityEntry entry, ActivityTime now) {
  constexpr std::size_t remembered_keys = 16'384;
  std::lock_guard lock(mutex_);
  if (!entry.key.empty()) {
    // A repeated key yields a null handle and uses up no sequence number, so callers must check
    // the return value.
    if (!seen_.insert(entry.key).second) return nullptr;
    seen_order_.push_back(entry.key);
    // Keys are forgotten oldest first, so one pushed out by 16,384 newer keys can be published
    // again.
    if (seen_order_.size() > remembered_keys) {
      seen_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
  }
  // Allows a clock to run up to a minute ahead. A time further off would keep the entry at the end
  // of time-sorted streams, beyond the reach of trimming from the front.
  if (entry.time > later_by_a_minute(now)) entry.time = now;
  if (const auto carried = entry.result.get()) {
    if (carried->text.size() > activity_result_bytes) {
      // The copy must come before the slot is reset below, because the reset frees the result that
      // carried points to.
      ActivityResult clipped = *carried;
      clipped.text = clip_bytes_note(clipped.text, activity_result_bytes);
      entry.result = ActivityResultSlot{};
      entry.result.fill(std::move(clipped));
    }
    entry.expects_result = true;
  }
  if (entry.result_key) entry.expects_result = true;
  // Numbered under the same lock as the push into recent_, so that list stays in sequence order.
  entry.sequence = next_sequence_++;
  auto handle = std::make_shared<const ActivityEntry>(std::move(entry));
  if (handle->result_key && !handle->result.get()) {
    const std::string& key = *handle->result_key;
    // A reused key now points to the newer entry, and the order queue gets the key only when it
    // wasn't open. The map doesn't keep the entry alive.
    auto [slot, added] = open_calls_.insert_or_assign(key, handle);
    if (added) open_call_order_.push_back(key);
    // complete removes keys from the map but not from this queue, so finished ones pile up and are
    // swept out here.
    if (open_call_order_.size() > activity_open_call_queue)
      std::erase_if(open_call_order_, [&](const std::string& k) { return !open_calls_.contains(k); });
    // Closes the oldest calls first. A queue key that is no longer open erases nothing and the
    // loop moves on; a late complete for an evicted call returns false.
    while (open_calls_.size() > activity_max_open_calls && !open_call_order_.empty()) {
      open_calls_.erase(open_call_order_.front());
      open_call_order_.pop_front();
    }
  }
  recent_.push_back(handle);
  activity_trim(recent_);
  latest_.store(handle->sequence, std::memory_order_release);
  return handle;
}

// Returns false if the key isn't open, the entry is gone, or it already has a result. The key is
// closed in the last two cases as well.
bool ActivityFeed::complete(const std::string& result_key, ActivityResult result) {
  std::lock_guard lock(mutex_);
  const auto found = open_calls_.find(result_key);
  if (found == open_calls_.end()) return false;
  const EntryHandle entry = found->second.lock();
  open_calls_.erase(found);
  if (!entry) return false;
  result.text = clip_bytes_note(result.text, activity_result_bytes);
  if (!entry->result.fill(std::move(result))) return false;
  // The new result added bytes to an entry already in recent_, so the limit has to be applied
  // again.
  activity_trim(recent_);
  return true;
}

std::vector<EntryHandle> ActivityFeed::entries_after(std::uint64_t after) const {
  std::vector<EntryHandle> batch;
  std::lock_guard lock(mutex_);
  // Sequences start at 1, so "nothing yet" is next_sequence_ == 1 and the
  // test below never wraps.
  if (after + 1 >= next_sequence_) return batch;
  for (const EntryHandle& entry : recent_)
    if (entry->sequence > after) batch.push_back(entry);
  // activity_drain takes the last element's sequence as its new mark, so the batch must end with
  // the highest one.
  std::stable_sort(batch.begin(), batch.end(),
                   [](const EntryHandle& a, const EntryHandle& b) { return a->sequence < b->sequence; });
  return batch;
}

bool activity_drain(const ActivityFeed& feed, ActivityStream& stream) {
  if (feed.latest() <= stream.last_sequence) return false;
  std::vector<EntryHandle> batch = feed.entries_after(stream.last_sequence);
  // Possible even though latest() has moved on, since trimming may have removed the new entries
  // already.
  if (batch.empty()) return false;
  // Moves on while paused too, or the next drain would park the same entries again.
  stream.last_sequence = std::max(stream.last_sequence, batch.back()->sequence);
  if (stream.paused) {
    stream.pending.insert(stream.pending.end(), batch.begin(), batch.end());
    // A long pause keeps only the newest entries within the usual limits.
    activity_trim(stream.pending);
  } else {
    activity_merge(stream, batch);
  }
  return true;
}

void sync_activity_wanted(ActivityFeed& feed, bool shown) {
  const bool was = feed.wanted.exchange(shown);
  // Signals go out only on a real change: the first watcher hears of both directions, the second
  // only when the stream becomes shown.
  if (was == shown) return;
  feed.first_watcher.send();
  if (shown) feed.second_watcher.send();
}

}  // namespace tolvane::agents
