// The client of the local AI bridge "zintap": a separate program on this
// computer reached over a Unix socket with one JSON object per line. This
// header holds the connection layer (candidates, the peer check, framing,
// refusals), the user-facing bridge states, the status probe with its
// process-wide model cache, and the picker labels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <nuvix_ai/error.hpp>

namespace tolvane::ai {

using Json = nlohmann::json;

enum class BridgeStatusKind { NotRunning, NotSetUp, SwitchedOff, TooOld, NoModel };

struct BridgeStatus {
  BridgeStatusKind kind = BridgeStatusKind::NotRunning;
  std::string version;  // TooOld only
  bool operator==(const BridgeStatus&) const = default;
};

std::string bridge_status_message(const BridgeStatus& status);

struct BridgeModel {
  std::string name;
  std::uint64_t size_bytes = UINT64_MAX;  // the largest value: unknown
  bool vision = false;
  bool operator==(const BridgeModel&) const = default;
};

struct BridgeInfo {
  std::string version;
  std::vector<BridgeModel> models;
  std::optional<std::string> default_chat_model;
  bool operator==(const BridgeInfo&) const = default;
};

// A line longer than this ends the connection with a transport error: the
// bridge's lines are a few kilobytes, and one that never ends must not grow
// our memory.
inline constexpr std::size_t bridge_max_line_bytes = 16 * 1024 * 1024;

// The time bounds of the bridge client. Tests shorten them.
struct BridgeTimings {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds probe{10000};
  std::chrono::milliseconds run{600000};
  std::chrono::milliseconds cancel{5000};
};
BridgeTimings bridge_timings();
void set_bridge_timings(BridgeTimings timings);

// The user the bridge must run as: this process's effective user unless a
// test names another. A peer of another user is treated as no bridge.
void set_bridge_expected_uid(std::optional<uid_t> uid);

// One open connection to the bridge, owned by one task at a time.
class BridgeConnection {
public:
  explicit BridgeConnection(int fd) : fd_(fd) {}
  ~BridgeConnection();
  BridgeConnection(BridgeConnection&& other) noexcept;
  BridgeConnection& operator=(BridgeConnection&&) = delete;
  BridgeConnection(const BridgeConnection&) = delete;

  int fd() const { return fd_; }
  // Ends a read or write blocked on this connection from another thread.
  void interrupt() const;

  std::uint64_t next_request = 1;
  std::string buffer;  // bytes read past the last line

private:
  int fd_ = -1;
};

// A point on the monotonic clock after which a read gives up.
using BridgeDeadline = std::optional<std::chrono::steady_clock::time_point>;

std::expected<BridgeConnection, BridgeStatus> bridge_connect();
std::expected<Json, nuvix_ai::AiError> bridge_request(BridgeConnection& connection, std::string_view op,
                                                      const Json& params, BridgeDeadline deadline = std::nullopt);
// The next JSON value; past `deadline`, the transport error `timeout_text`.
std::expected<Json, nuvix_ai::AiError> bridge_read_json_line(BridgeConnection& connection,
                                                             BridgeDeadline deadline = std::nullopt,
                                                             std::string_view timeout_text = "zintap did not answer in time");
nuvix_ai::AiError bridge_refusal_error(std::string_view code, std::string_view message);
std::optional<std::string> json_message_text(const Json& value);

// Status and models.
std::expected<BridgeInfo, BridgeStatus> bridge_status_probe();
BridgeInfo bridge_models_parse(const Json& result, std::string version);
std::expected<BridgeInfo, BridgeStatus> bridge_check();
std::optional<BridgeInfo> bridge_models_cached();
std::string bridge_model_label(const std::vector<BridgeModel>& models, std::string_view name);

// The bridge's own choice among its models: its default when listed, else
// the first of the smallest; none for an empty list.
const BridgeModel* bridge_default_model(const BridgeInfo& info);
// A picture-capable model: the bridge's choice when it sees pictures, else
// the first of the smallest that does.
std::optional<std::string> pick_bridge_vision_model(const BridgeInfo& info);

// The cache's clock; tests move it.
void set_bridge_cache_clock(std::function<std::chrono::steady_clock::time_point()> clock);

// The "zintap-look" thread's body: when a bridge socket exists, one check;
// a problem state is logged at info as "zintap :: {}".
void bridge_look();

// Starts the "zintap-look" thread that runs bridge_look and returns at once;
// a thread that cannot be started is ignored.
void start_bridge_look();

}  // namespace tolvane::ai
