// Everything the window keeps about one vesk tile, and what happens to it
// without drawing: which build it shows and whether the person allowed
// it, the running instance's link, the canvas picture as the instance drew
// it, the title and notices, the vesk's question, and the requests handed
// to the host. UI thread only; the window draws it (src/app/vesk).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <vesk/instance.hpp>

#include "vesk/key_state.hpp"
#include "vesk/host_requests.hpp"
#include "vesk/local_source.hpp"
#include "vesk/review.hpp"

namespace tolvane {

using VeskBuild = std::shared_ptr<const vesk::PreparedVesk>;
using VeskClockPoint = std::chrono::steady_clock::time_point;

namespace tile_state {
struct Loading {};
struct Review {
  std::shared_ptr<const ReviewCard> card;
};
struct NotNow {
  std::shared_ptr<const ReviewCard> card;
};
struct WontRun {
  std::string reason;
};
struct Granted {
  ServableRequirements grants;
};
}  // namespace tile_state
using VeskTileState = std::variant<tile_state::Loading, tile_state::Review, tile_state::NotNow, tile_state::WontRun,
                                   tile_state::Granted>;

// What the host decided for a loaded build.
struct StartResult {
  struct Granted {
    ServableRequirements grants;
  };
  struct NeedsReview {
    std::shared_ptr<const ReviewCard> card;
  };
  struct WontRun {
    std::string reason;
  };
  std::variant<Granted, NeedsReview, WontRun> value;
};

// The running instance as the view sees it; the default wraps the
// runtime's handle, tests put a recorder in its place.
class VeskLink {
 public:
  virtual ~VeskLink() = default;
  virtual void send(vesk::VeskCommand command) = 0;
  virtual std::vector<vesk::VeskEvent> drain() = 0;
};
using VeskLauncher = std::function<std::unique_ptr<VeskLink>(vesk::StartRequest)>;
// Starts the instance's thread through the runtime.
VeskLauncher default_vesk_launcher();

// The canvas as last drawn: straight RGBA, rows top first. `version`
// moves with every change so the window uploads only what is new.
struct CanvasPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  uint64_t version = 0;
};

// The canvas on the GPU: the window makes it with a deleter that frees
// the texture, so the tile frees it when it goes.
struct CanvasTexture {
  uint64_t id = 0;
  uint32_t width = 0, height = 0;
  uint64_t version = 0;  // of the picture last uploaded
};

struct PendingPrompt {
  std::string question;
  std::string answer;
  uint32_t id = 0;
  bool focus_field = false;
  bool was_hidden = false;
};

// Three-valued "last sent": false, true, or not yet sent.
inline constexpr uint8_t not_sent = 2;

struct VeskView {
  // Identity.
  LocalVeskSource source;
  std::string name;
  std::string tile_key;
  uint64_t tile_number = 0;
  std::string room;
  // The managed vesks folder, where the build's data folder is.
  std::filesystem::path state_root;

  // Build and grants.
  VeskBuild build;
  VeskTileState state;
  std::optional<ServableRequirements> granted;
  struct PendingReview {
    VeskBuild build;
    std::shared_ptr<const ReviewCard> card;
  };
  std::optional<PendingReview> pending_review;
  bool show_pending_review = false;
  VeskBuild pending_swap;
  std::optional<std::string> swap_error;
  std::optional<std::string> load_error;

  // Instance.
  VeskLauncher launcher;
  std::unique_ptr<VeskLink> link;
  vesk::RunStatus run_status;
  uint8_t sent_visible = not_sent, sent_focused = not_sent;
  bool focused = true, hidden = false;
  bool on_screen = false, was_on_screen = false;
  bool got_input = false;

  // Picture and text around it.
  std::optional<CanvasPicture> picture;
  std::shared_ptr<CanvasTexture> texture;
  std::optional<std::string> vesk_title;
  std::optional<std::string> notice;
  VeskClockPoint notice_at{};
  std::optional<VeskClockPoint> last_notice_accepted;

  // Requests and answers: the host's share of the tile (its outbox, the
  // proposal waiting for a yes, the answer path).
  VeskTileView host;
  double host_call_tokens = 64.0;
  VeskClockPoint tokens_refilled_at{};
  std::optional<PendingPrompt> prompt;
  bool prompt_has_focus = false;
  // The prompt took this frame's keys (its Enter or Escape answered it):
  // they are not handed to the vesk as well.
  bool prompt_took_keys = false;
  std::optional<std::array<float, 4>> consent_card_rect;
  std::optional<VeskClockPoint> last_no_at;
  std::optional<VeskClockPoint> last_consent_no_at;

  // Input bookkeeping.
  KeyState key_state;
  std::optional<int32_t> held_button;
  std::array<float, 2> pointer_pos{};

  // The last review card shown, and since when.
  std::string shown_review;
  VeskClockPoint shown_review_at{};

  // Asks the window for a frame after a delay (zero: now).
  std::function<void(std::chrono::milliseconds)> repaint;
  // The clock; tests move it.
  std::function<VeskClockPoint()> now = [] { return std::chrono::steady_clock::now(); };
};

VeskView view_new(LocalVeskSource source, std::optional<std::string> name, std::string tile_key);
void view_attach_instance(VeskView& view, VeskBuild build, StartResult result);
void view_pump_events(VeskView& view, bool active);
std::string vesk_tile_title(const VeskView& view);
void view_release_input(VeskView& view);
void view_cancel_prompt(VeskView& view);
// Drops the proposal waiting for a yes; with `refuse` the vesk hears no.
void view_answer_consent(VeskView& view, bool refuse);
void view_restart_with_build(VeskView& view, VeskBuild build, ServableRequirements grants);
// Launches the instance when the state is granted and none runs.
void view_launch(VeskView& view);
// Tells the instance about visibility and focus when they changed.
void view_send_visibility(VeskView& view);

// The canvas size a build asks for: each side its positive value capped at
// 4096, else 480.
std::array<uint32_t, 2> manifest_canvas_size(const VeskBuild& build);
// The "state/{slug}-{hex}" folder a build keeps its data in.
std::filesystem::path vesk_state_folder(const std::filesystem::path& vesks_folder, const vesk::PreparedVesk& build);
// 32-bit FNV-1a over the UTF-16 units of the tile key.
uint32_t tile_hash(std::string_view tile_key);
// What the review card shows, as one comparable text.
std::string review_fingerprint(const ReviewCard& card);

// Whether the review card takes a decision this frame: only once the same
// card has been on screen for 600 ms. A card that differs from the last
// one shown starts the wait again. The time still to wait, when unarmed.
struct ReviewArming {
  bool armed = false;
  std::chrono::milliseconds wait{0};
};
ReviewArming review_card_arming(VeskView& view, const ReviewCard& card);

// Key changes to the instance, one key event each, in order.
void send_keys(VeskView& view, const std::vector<KeyTransition>& transitions);

}  // namespace tolvane
