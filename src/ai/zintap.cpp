// The bridge's connection layer, status probe, model cache and labels, on
// plain POSIX sockets: every wait is a poll() bounded by the caller's
// deadline, and another thread may end a blocked wait with interrupt().
#include "ai/zintap.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <base/utf8.hpp>
#include <base/white_space.hpp>
#include <fmt/format.h>

#include "ai/ai_config.hpp"
#include "base/log.hpp"

namespace tolvane::ai {

using nuvix_ai::AiError;
using Clock = std::chrono::steady_clock;

namespace {

// Guards the two slots below. The getters copy values out under it, so no caller holds a reference
// that a setter could change.
std::mutex settings_mutex;
BridgeTimings timings_slot;
// Empty means the effective uid of this process, looked up on each call.
std::optional<uid_t> expected_uid_slot;

uid_t expected_uid() {
  std::lock_guard lock(settings_mutex);
  return expected_uid_slot.value_or(geteuid());
}

// Milliseconds left before `deadline` for poll(): -1 without one.
int wait_ms(BridgeDeadline deadline) {
  if (!deadline) return -1;
  // Rounding up matters: with 0.4 ms left, rounding down would give 0 and report a timeout before
  // the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // A deadline already past gives 0, so poll() looks once without blocking and data that has
  // arrived is still read. The cap of 1 << 30 ms, about twelve days, keeps the cast to int in
  // range.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

AiError io_error(std::string_view text) { return AiError::transport("zintap: " + std::string(text)); }

// Replies nest a few levels; a hostile line must not exhaust the stack.
constexpr int max_json_depth = 128;

// Returns nothing for malformed, empty or too deeply nested text. Exceptions are turned off, so a
// syntax error shows up as a discarded value.
std::optional<Json> parse_json(std::string_view text) {
  bool too_deep = false;
  auto callback = [&](int depth, Json::parse_event_t event, Json&) {
    // The outermost bracket is reported with depth 0, so 128 nested levels pass and the 129th sets
    // the flag.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_json_depth)
      too_deep = true;
    // Returning false only drops the value in question while parsing goes on. The flag is
    // therefore checked afterwards, or the rest would pass as a complete reply.
    return !too_deep;
  };
  Json value = Json::parse(text.begin(), text.end(), callback, false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

// Opens a stream connection to `path` within `limit`, or -1.
int connect_to(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const std::string& text = path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps room for the closing zero byte, which the zeroed address supplies. A zero byte
  // inside the path would cut it short and name another file.
  if (text.size() >= sizeof address.sun_path || text.find('\0') != std::string::npos) return -1;
  std::memcpy(address.sun_path, text.data(), text.size());
  // Non-blocking, so that waiting happens in poll() and not in send() or recv(); close-on-exec
  // keeps the descriptor out of programs this process starts.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      // A refused connection ends here at once, so bridge_connect moves to the next candidate
      // without using up the limit.
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// The bridge must be this user's own program: the socket file is ours and
// the process at the other end runs as us. Anything else gets nothing.
bool peer_is_ours(int fd, const struct stat& file) {
  const uid_t uid = expected_uid();
  // The file's owner comes from the stat() bridge_connect made before connecting, so a foreign
  // file is turned down without asking about the peer.
  if (file.st_uid != uid) return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies the peer's uid, not the peer itself. If the lookup fails, the peer counts
  // as foreign.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == uid;
}

// send() may take only part of the bytes, so the view shrinks by what was accepted until nothing
// is left. After an error, part of a line may already be on the wire.
std::expected<void, AiError> write_all(BridgeConnection& c, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a bridge that has gone away would raise SIGPIPE and by
    // default end the process; this way it is an ordinary error.
    const ssize_t n = send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{c.fd(), POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(io_error(std::strerror(errno)));
      continue;
    }
    return std::unexpected(io_error(n == 0 ? "write zero" : std::strerror(errno)));
  }
  return {};
}

// One line (without its line feed), or the end of the stream (none).
std::expected<std::optional<std::string>, AiError> read_line(BridgeConnection& c, BridgeDeadline deadline,
                                                             std::string_view timeout_text) {
  // Only the bytes added since the last look are searched for the line
  // feed, so a long line costs one pass, not one per read.
  std::size_t searched = 0;
  for (;;) {
    // Bytes left over from an earlier read are looked at first, so a second line that came with
    // the previous one is returned without waiting.
    if (auto end = c.buffer.find('\n', searched); end != std::string::npos) {
      // The limit is checked here too, because the line feed may arrive in the same chunk that
      // passes it. A line of exactly bridge_max_line_bytes is accepted.
      if (end > bridge_max_line_bytes)
        return std::unexpected(io_error("a line longer than " + std::to_string(bridge_max_line_bytes) + " bytes"));
      std::string line = c.buffer.substr(0, end);
      c.buffer.erase(0, end + 1);
      return line;
    }
    searched = c.buffer.size();
    // Checking before each further read keeps an endless line from growing the buffer more than
    // one chunk past the limit.
    if (c.buffer.size() > bridge_max_line_bytes)
      return std::unexpected(io_error("a line longer than " + std::to_string(bridge_max_line_bytes) + " bytes"));
    pollfd p{c.fd(), POLLIN, 0};
    // The wait is worked out anew on each pass, so a bridge that sends a byte now and then cannot
    // stretch the deadline.
    const int ready = poll(&p, 1, wait_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(io_error(std::strerror(errno)));
    // The caller's text is used as it is, without the prefix io_error adds. A partly received line
    // stays in the buffer.
    if (ready == 0) return std::unexpected(AiError::transport(std::string(timeout_text)));
    char chunk[8192];  // the read buffer of one connection
    const ssize_t n = recv(c.fd(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::unexpected(io_error(std::strerror(errno)));
    // The end of the stream, also after interrupt(). Bytes without a line feed are returned as a
    // last line, and the call after that reports the end.
    if (n == 0) {
      if (c.buffer.empty()) return std::optional<std::string>();
      std::string line = std::move(c.buffer);
      // A moved-from string has no guaranteed content, so it is cleared to make the next call see
      // an empty buffer.
      c.buffer.clear();
      return line;
    }
    c.buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

struct CacheSlot {
  std::mutex mutex;  // held only to copy the slot in or out
  std::optional<std::pair<BridgeInfo, Clock::time_point>> entry;
  // Empty means the steady clock.
  std::function<Clock::time_point()> clock;
};

CacheSlot& cache() {
  static CacheSlot slot;
  return slot;
}

Clock::time_point cache_now() {
  std::function<Clock::time_point()> clock;
  {
    std::lock_guard lock(cache().mutex);
    // The clock is copied and called after the lock is released, so a clock that itself uses the
    // cache cannot deadlock on the mutex.
    clock = cache().clock;
  }
  return clock ? clock() : Clock::now();
}

}  // namespace

BridgeTimings bridge_timings() {
  std::lock_guard lock(settings_mutex);
  return timings_slot;
}

void set_bridge_timings(BridgeTimings timings) {
  std::lock_guard lock(settings_mutex);
  timings_slot = timings;
}

void set_bridge_expected_uid(std::optional<uid_t> uid) {
  std::lock_guard lock(settings_mutex);
  expected_uid_slot = uid;
}

// The connection owns its descriptor; -1 marks one that was moved from.
BridgeConnection::~BridgeConnection() {
  if (fd_ >= 0) close(fd_);
}

// The source gives up the descriptor, or both destructors would close it. Buffered bytes and the
// request counter move along, so no reply is lost and no id is used twice on the connection.
BridgeConnection::BridgeConnection(BridgeConnection&& other) noexcept
    : next_request(other.next_request), buffer(std::move(other.buffer)), fd_(other.fd_) {
  other.fd_ = -1;
}

// Shuts the socket down but does not close it: a thread blocked in poll() wakes and reads the end
// of the stream, while the descriptor number stays taken and cannot be reused under that thread.
void BridgeConnection::interrupt() const {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

std::string bridge_status_message(const BridgeStatus& status) {
  switch (status.kind) {
    case BridgeStatusKind::NotRunning: return "zintap isn't running on this computer.";
    case BridgeStatusKind::NotSetUp: return "zintap is installed but not set up yet. Open it to finish.";
    case BridgeStatusKind::SwitchedOff: return "zintap is switched off. Turn it back on in zintap.";
    case BridgeStatusKind::TooOld: return fmt::format("zintap {} is too old to answer tolvane. Update zintap.", status.version);
    case BridgeStatusKind::NoModel: return "zintap has no model on this computer yet. Get one in zintap.";
  }
  // Reached only by a value outside the cases above.
  return "zintap isn't running on this computer.";
}

// Takes the first candidate that exists, accepts and belongs to this user. A failure of one just
// leads to the next, and the caller learns only NotRunning. The limit applies to each candidate
// separately.
std::expected<BridgeConnection, BridgeStatus> bridge_connect() {
  const auto limit = bridge_timings().connect;
  for (const auto& candidate : bridge_socket_candidates()) {
    struct stat file{};
    if (stat(candidate.c_str(), &file) != 0) continue;
    const int fd = connect_to(candidate, limit);
    if (fd < 0) continue;
    if (!peer_is_ours(fd, file)) {
      close(fd);
      continue;
    }
    return BridgeConnection(fd);
  }
  return std::unexpected(BridgeStatus{BridgeStatusKind::NotRunning, {}});
}

// Returns the next line that parses, whatever its JSON type, so callers check for an object
// themselves. Blank and unparsable lines are skipped, all under the same absolute deadline.
std::expected<Json, AiError> bridge_read_json_line(BridgeConnection& c, BridgeDeadline deadline,
                                                  std::string_view timeout_text) {
  for (;;) {
    auto line = read_line(c, deadline, timeout_text);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return std::unexpected(AiError::transport("zintap closed the connection"));
    if (!::base::is_valid_utf8(**line)) return std::unexpected(io_error("stream did not contain valid UTF-8"));
    const std::string_view text = ::base::trim_white_space(**line);
    if (auto value = parse_json(text)) return std::move(*value);
  }
}

// Sends one request and reads until the reply with its id. Everything else that arrives meanwhile,
// events included, is dropped, so a connection carries one request at a time, and events are read
// with bridge_read_json_line after the reply.
std::expected<Json, AiError> bridge_request(BridgeConnection& c, std::string_view op, const Json& params,
                                           BridgeDeadline deadline) {
  const std::string id = "tolvane-" + std::to_string(c.next_request++);
  Json line = params.is_object() ? params : Json::object();
  // Set after the copy, so id and op win over parameters of the same name.
  line["id"] = id;
  line["op"] = op;
  // Invalid UTF-8 in a parameter is replaced where dump() would otherwise throw. Line feeds inside
  // strings are escaped, so the one added here is the only one and ends the line.
  if (auto written = write_all(c, line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"); !written)
    return std::unexpected(std::move(written.error()));
  for (;;) {
    auto value = bridge_read_json_line(c, deadline);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!value->is_object()) continue;
    const auto found = value->find("id");
    // The id also filters out a late reply to an earlier request that had timed out on this
    // connection.
    if (found == value->end() || !found->is_string() || found->get<std::string>() != id) continue;
    const auto ok = value->find("ok");
    // Only the boolean true is a success. A missing result then comes back as null, and callers
    // have to expect it.
    if (ok != value->end() && ok->is_boolean() && ok->get<bool>()) {
      const auto result = value->find("result");
      return result == value->end() ? Json(nullptr) : *result;
    }
    // Each default stays unless its own field is a string, so an error with only the code "busy"
    // reads "busy: zintap refused".
    std::string code = "error";
    std::string message = "zintap refused";
    if (const auto error = value->find("error"); error != value->end() && error->is_object()) {
      if (auto c2 = error->find("code"); c2 != error->end() && c2->is_string()) code = c2->get<std::string>();
      if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
    }
    return std::unexpected(bridge_refusal_error(code, message));
  }
}

// For the three model codes the message is passed on as the model's name. For any other code the
// status 400 is fixed here and not something the bridge sent.
AiError bridge_refusal_error(std::string_view code, std::string_view message) {
  if (code == "unknown_model" || code == "no_such_model" || code == "model_not_found") {
    AiError e;
    e.kind = nuvix_ai::AiErrorKind::ModelNotFound;
    e.provider = "zintap";
    e.model = std::string(message);
    return e;
  }
  return AiError::http("zintap", 400, fmt::format("{}: {}", code, message));
}

std::optional<std::string> json_message_text(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto m = value.find("message");
  if (m == value.end() || !m->is_string()) return std::nullopt;
  std::string text = m->get<std::string>();
  if (::base::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

// Never fails: entries that are not objects or lack a string name are left out, and a field of the
// wrong type keeps its default. A result that is not an object gives an empty list.
BridgeInfo bridge_models_parse(const Json& result, std::string version) {
  BridgeInfo info;
  info.version = std::move(version);
  if (result.is_object())
    if (auto chat = result.find("chat"); chat != result.end() && chat->is_array())
      for (const Json& e : *chat) {
        if (!e.is_object()) continue;
        const auto name = e.find("name");
        if (name == e.end() || !name->is_string()) continue;
        BridgeModel m;
        m.name = name->get<std::string>();
        // A negative or fractional size does not count as unsigned and leaves the size unknown.
        if (auto size = e.find("size_bytes"); size != e.end() && size->is_number_unsigned())
          m.size_bytes = size->get<std::uint64_t>();
        if (auto vision = e.find("vision"); vision != e.end() && vision->is_boolean()) m.vision = vision->get<bool>();
        info.models.push_back(std::move(m));
      }
  // The default is kept even when the list does not contain it; bridge_default_model does that
  // check.
  if (result.is_object())
    if (auto defaults = result.find("defaults"); defaults != result.end() && defaults->is_object())
      if (auto chat = defaults->find("chat"); chat != defaults->end() && chat->is_string())
        info.default_chat_model = chat->get<std::string>();
  return info;
}

std::expected<BridgeInfo, BridgeStatus> bridge_status_probe() {
  const BridgeStatus not_running{BridgeStatusKind::NotRunning, {}};
  // One deadline covers both requests, and it starts before connecting, so a slow connect leaves
  // them less time.
  const auto deadline = Clock::now() + bridge_timings().probe;
  auto connection = bridge_connect();
  if (!connection) return std::unexpected(not_running);
  auto status = bridge_request(*connection, "status", Json::object(), deadline);
  // A timeout, a refusal and a broken line all end as NotRunning; the particular error is dropped.
  if (!status) return std::unexpected(not_running);
  std::string version = "?";
  if (status->is_object())
    if (auto v = status->find("version"); v != status->end() && v->is_string()) version = v->get<std::string>();
  if (!status->is_object() || status->empty()) return std::unexpected(BridgeStatus{BridgeStatusKind::TooOld, "?"});
  // Only a real boolean counts, so a bridge that leaves out "enrolled" is not taken for one that
  // is not set up.
  auto literal = [&](const char* key, bool value) {
    const auto it = status->find(key);
    return it != status->end() && it->is_boolean() && it->get<bool>() == value;
  };
  // Checked before enrolment, so a bridge that is both switched off and not enrolled reports the
  // switch.
  if (literal("kill_switch_engaged", true)) return std::unexpected(BridgeStatus{BridgeStatusKind::SwitchedOff, {}});
  if (literal("enrolled", false)) return std::unexpected(BridgeStatus{BridgeStatusKind::NotSetUp, {}});
  bool serves_chat = false;
  if (auto ops = status->find("ops"); ops != status->end() && ops->is_array())
    for (const Json& op : *ops)
      if (op.is_string() && op.get<std::string>() == "studio.chat") serves_chat = true;
  if (!serves_chat) return std::unexpected(BridgeStatus{BridgeStatusKind::TooOld, version});
  auto models = bridge_request(*connection, "studio.models", Json::object(), deadline);
  if (!models) return std::unexpected(not_running);
  return bridge_models_parse(*models, version);
}

// The only place that fills the cache, and only with a list that has models. A failed or empty
// check leaves the earlier entry to run out its time.
std::expected<BridgeInfo, BridgeStatus> bridge_check() {
  auto probed = bridge_status_probe();
  if (!probed) return probed;
  if (probed->models.empty()) return std::unexpected(BridgeStatus{BridgeStatusKind::NoModel, {}});
  // Taken before the lock because cache_now() locks the same mutex, which is not recursive.
  const auto now = cache_now();
  std::lock_guard lock(cache().mutex);
  cache().entry.emplace(*probed, now);
  return probed;
}

std::optional<BridgeInfo> bridge_models_cached() {
  const auto now = cache_now();
  std::lock_guard lock(cache().mutex);
  if (!cache().entry) return std::nullopt;
  // The age limit is six hours. An expired entry stays in the slot but is no longer handed out.
  if (now - cache().entry->second >= std::chrono::seconds(21600)) return std::nullopt;
  return cache().entry->first;
}

// An entry is stamped by the clock in place when it is stored, so a test installs its clock before
// bridge_check fills the cache.
void set_bridge_cache_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(cache().mutex);
  cache().clock = std::move(clock);
}

std::string bridge_model_label(const std::vector<BridgeModel>& models, std::string_view name) {
  for (const BridgeModel& m : models) {
    if (m.name != name) continue;
    std::string size = "?";
    if (m.size_bytes != UINT64_MAX) {
      const double bytes = static_cast<double>(m.size_bytes);
      // From 1e9 bytes on the size has one decimal in GB, below that it is whole MB: 9000000000
      // gives "9.0 GB" and 523400000 gives "523 MB".
      size = bytes / 1e9 >= 1 ? fmt::format("{:.1f} GB", bytes / 1e9) : fmt::format("{:.0f} MB", bytes / 1e6);
    }
    return fmt::format("{} \u00b7 {}{}", m.name, size, m.vision ? " \u00b7 sees pictures" : "");
  }
  return std::string(name);
}

// The result points into info.models, so it holds only while info lives and its list is unchanged.
// It is null for an empty list.
const BridgeModel* bridge_default_model(const BridgeInfo& info) {
  if (info.default_chat_model)
    for (const BridgeModel& m : info.models)
      if (m.name == *info.default_chat_model) return &m;
  // The strict comparison keeps the first of equal sizes. An unknown size is UINT64_MAX, so such a
  // model is chosen only when no size is known.
  const BridgeModel* smallest = nullptr;
  for (const BridgeModel& m : info.models)
    if (!smallest || m.size_bytes < smallest->size_bytes) smallest = &m;
  return smallest;
}

std::optional<std::string> pick_bridge_vision_model(const BridgeInfo& info) {
  // The default model is kept if it sees pictures, even when a smaller one would do. The name is
  // returned as a copy and does not depend on info.
  if (const BridgeModel* chosen = bridge_default_model(info); chosen && chosen->vision) return chosen->name;
  const BridgeModel* smallest = nullptr;
  for (const BridgeModel& m : info.models)
    if (m.vision && (!smallest || m.size_bytes < smallest->size_bytes)) smallest = &m;
  if (smallest) return smallest->name;
  return std::nullopt;
}

void start_bridge_look() {
  // The constructor of std::thread throws when the system cannot start another thread, and that
  // must not stop the start-up.
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "zintap-look");
      bridge_look();
    }).detach();
  } catch (const std::system_error&) {
    // No look at the bridge this time; nothing else depends on it.
  }
}

void bridge_look() {
  // A computer without a socket file stays silent, since otherwise each start there would log that
  // zintap isn't running.
  if (!bridge_socket_present()) return;
  auto checked = bridge_check();
  // A good result is not logged, but bridge_check has then already stored the models for later
  // lookups.
  if (!checked) log::Target("tolvane::app").info("zintap :: {}", bridge_status_message(checked.error()));
}

}  // namespace tolvane::ai
