// What running vesks ask of the host, handled once per frame on the UI
// thread: reads answered at once, actions only proposed to the person and
// carried out on their yes, yeses to reviews recorded, and the folders to
// watch kept current. A call is answered only when the person granted
// that very host call to the running build.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <vesk/bundle.hpp>

#include "vesk/grants.hpp"
#include "vesk/host_verbs.hpp"
#include "vesk/local_source.hpp"
#include "vesk/review.hpp"

namespace tolvane {

struct HostReply {
  bool ok = false;
  uint32_t call_id = 0;
  std::string answer;  // compact JSON
  friend bool operator==(const HostReply&, const HostReply&) = default;
};

struct Proposal {
  std::optional<uint64_t> target;
  std::string label;
  std::optional<std::string> detail;
  // What the card shows of the action itself: the exact text to type, the
  // command for a new shell, or the clipboard text's first line and length.
  std::optional<std::string> shown;
  VerbRequest action;
  uint32_t call_id = 0;
};

namespace tile_request {
struct HostCall {
  std::string name, details;
  uint32_t call_id = 0;
};
struct Approved {
  Proposal proposal;
};
struct Grant {
  GrantRecord record;
};
struct ReadAgain {
  LocalVeskSource source;
};
}  // namespace tile_request
using TileRequest =
    std::variant<tile_request::HostCall, tile_request::Approved, tile_request::Grant, tile_request::ReadAgain>;

enum class VeskRunState : uint8_t { Running, WaitingForGrant, Other };

// The part of a vesk tile's state the host requests read and change.
struct VeskTileView {
  std::vector<TileRequest> outbox;
  VeskRunState run_state = VeskRunState::Other;
  ServableRequirements allowed;  // what the running build was granted
  // Present while an instance is attached: hands it an answer.
  std::function<void(HostReply)> sender;
  bool instance_running = false;
  bool shown_last_frame = false;
  std::optional<Proposal> pending;
  std::optional<std::chrono::steady_clock::time_point> last_no;
  std::deque<std::chrono::steady_clock::time_point> asks;
  std::optional<std::chrono::steady_clock::time_point> pending_since;
  // Asks for a repaint after the given delay (zero: now).
  std::function<void(std::chrono::milliseconds)> repaint;
  std::string slug;
  std::shared_ptr<const vesk::PreparedVesk> waiting_build;
  std::optional<LocalVeskSource> source;
};

// One tab as the host requests see it.
struct HostTab {
  uint64_t id = 0;
  bool is_shell = false;
  bool has_terminal = false;
  std::optional<std::string> cwd;
  std::string title;
  VeskTileView* vesk = nullptr;  // for a vesk tile
};

// What the application lends the host requests; the window implements it.
class VeskHostApp {
 public:
  virtual ~VeskHostApp() = default;
  virtual std::vector<HostTab> open_tabs() = 0;
  virtual std::vector<HostTab> closed_tabs() = 0;
  virtual std::optional<size_t> focused_index() = 0;
  virtual bool shell_at_prompt(uint64_t tab) = 0;
  virtual void pty_write(uint64_t tab, std::string_view bytes) = 0;
  // The new tab's id; a tab that did not come up is not among the open ones.
  virtual uint64_t open_shell_tab(const std::optional<std::filesystem::path>& folder,
                                  const std::optional<std::string>& command) = 0;
  virtual bool deck_find_tab(uint64_t tab) = 0;
  virtual void save_session() = 0;
  virtual void set_clipboard(const std::string& text) = 0;
  virtual nlohmann::json host_verb_read(HostVerb verb) = 0;
  virtual bool vesks_paused() = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::optional<std::string> home() = 0;
  // Starts the build waiting in the tile with what it was granted.
  virtual void attach_instance(VeskTileView& view, const ServableRequirements& servable) = 0;
  virtual void watch_folders(const std::vector<LocalVeskSource>& sources) = 0;
  virtual void read_again(const LocalVeskSource& source) = 0;
};

// The host state the pass keeps between frames.
struct VeskHostState {
  std::optional<uint64_t> last_shell_tile;
  std::vector<LocalVeskSource> watched_vesk_folders;
  GrantsState grants;
  std::filesystem::path vesks_folder;
};

void vesk_host_request(VeskHostApp& app, VeskHostState& state);

HostReply error_answer(uint32_t call_id, std::string_view message);
HostReply ok_answer(uint32_t call_id, const nlohmann::json& value);

}  // namespace tolvane
