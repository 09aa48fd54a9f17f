// A vesk tile's state without the drawing: attaching builds, the
// instance's events, the title, and what the view sends to the instance.
#include "vesk/view.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <base/hex.hpp>
#include <base/sha256.hpp>
#include <base/utf8.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "vesk/tile_host.hpp"

namespace tolvane {
namespace {

// Turns a running vesk's events into the state of one tile and sends answers and input back to it.
// view_attach_instance settles a loaded build into a tile state, view_launch creates the link once
// that state is Granted, and view_pump_events drains the link and hands events to the handlers,
// which change the shared VeskView and ask for a repaint. A build that arrives while a link exists
// is swapped in, restarted, refused or parked for review. Host calls queue in view.host.outbox,
// and their answers return over the link under the call's id.
const log::Target view_log{"tolvane::vesk::view"};

using namespace std::chrono_literals;

std::atomic<uint64_t> tile_counter{0};

void repaint(VeskView& view, std::chrono::milliseconds after = 0ms) {
  if (view.repaint) view.repaint(after);
}

// Without a link the command is dropped, so callers such as view_release_input need not check
// whether an instance runs.
void send(VeskView& view, vesk::VeskCommand command) {
  if (view.link) view.link->send(std::move(command));
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

void host_reply(VeskView& view, uint32_t id, bool ok, const std::string& json) {
  send(view, vesk::command::HostCallAnswer{id, ok, bytes_of(json)});
}

// Less than `window` ago; a clock that went backwards counts as less.
bool within(VeskClockPoint now, std::optional<VeskClockPoint> at, std::chrono::steady_clock::duration window) {
  // With no earlier time there is nothing to hold back, so the first prompt or notice passes.
  if (!at) return false;
  return now < *at || now - *at < window;
}

class HandleLink final : public VeskLink {
 public:
  explicit HandleLink(vesk::VeskHandle handle) : handle_(std::move(handle)) {}
  void send(vesk::VeskCommand command) override { handle_.send(std::move(command)); }
  std::vector<vesk::VeskEvent> drain() override { return handle_.drain(); }

 private:
  vesk::VeskHandle handle_;
};

// Sends no PromptAnswer, unlike view_cancel_prompt; on_status uses it when the instance is
// starting or has failed.
void drop_prompt_silently(VeskView& view) {
  view.prompt.reset();
  view.prompt_has_focus = false;
}

void on_frame(VeskView& view, vesk::event::Frame& frame) {
  const uint32_t w = frame.width, h = frame.height;
  // The byte count must match exactly, because the row copies below trust w and h and would
  // otherwise read past the end of frame.pixels.
  if (w < 1 || h < 1 || w > 8192 || h > 8192 || frame.pixels.size() != uint64_t{w} * h * 4) {
    view_log.debug("vesks :: {} sent a malformed picture; dropped", view.name);
    return;
  }
  // Nothing beyond the canvas the build asked for (or the one swapping in):
  // a vesk can't make the window hold pictures of any size it likes.
  auto limit = manifest_canvas_size(view.build);
  // While a swap is pending, frames of either build may arrive, so each side takes the larger
  // value: 480x300 and 320x600 allow 480x600.
  if (view.pending_swap) {
    const auto next = manifest_canvas_size(view.pending_swap);
    limit = {std::max(limit[0], next[0]), std::max(limit[1], next[1])};
  }
  // Added in 64 bits because the offset comes from the vesk: x = 4294967295 with w = 2 would wrap
  // to 1 in 32 bits and pass.
  if (uint64_t{frame.x} + w > limit[0] || uint64_t{frame.y} + h > limit[1]) {
    if (view.picture) view_log.debug("vesks :: {} drew outside its canvas; dropped", view.name);
    return;
  }
  // Copies the frame row by row into a larger picture; the caller must have checked that it fits.
  // At x = 10, y = 5 in a picture 480 wide, the first row lands at byte (5 * 480 + 10) * 4 = 9640.
  auto write_region = [&](CanvasPicture& picture) {
    for (uint32_t row = 0; row < h; ++row)
      std::memcpy(&picture.rgba[(static_cast<size_t>(frame.y + row) * picture.width + frame.x) * 4],
                  &frame.pixels[static_cast<size_t>(row) * w * 4], static_cast<size_t>(w) * 4);
    ++picture.version;
  };
  if (!view.picture) {
    if (frame.x == 0 && frame.y == 0) {
      view.picture = CanvasPicture{w, h, std::move(frame.pixels), 1};
      return;
    }
    // A first frame away from the corner needs a whole canvas under it. The size is tested again,
    // since the limit above may have come from a larger pending build while this buffer has only
    // the current build's size.
    const auto [cw, ch] = manifest_canvas_size(view.build);
    if (uint64_t{frame.x} + w > cw || uint64_t{frame.y} + h > ch) return;
    CanvasPicture picture{cw, ch, std::vector<uint8_t>(static_cast<size_t>(cw) * ch * 4, 0), 0};
    // Every fourth byte is alpha, so the part not drawn yet shows as opaque black instead of
    // transparent.
    for (size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 255;
    write_region(picture);
    view.picture = std::move(picture);
    return;
  }
  CanvasPicture& picture = *view.picture;
  // A frame at the corner may be a whole new picture or just a patch. One with the exact canvas
  // size of the current or pending build replaces the picture, which lets it shrink after a swap;
  // 100x100 on a 480x480 picture, matching neither canvas, is written as a patch.
  if (frame.x == 0 && frame.y == 0) {
    const bool same = w == picture.width && h == picture.height;
    const bool larger = w >= picture.width || h >= picture.height;
    auto is_canvas_of = [&](const VeskBuild& build) {
      if (!build) return false;
      const auto size = manifest_canvas_size(build);
      return size[0] == w && size[1] == h;
    };
    if (same || larger || is_canvas_of(view.build) || is_canvas_of(view.pending_swap)) {
      // The count goes on from the old picture; starting again at 1 could repeat a version the
      // window has already uploaded.
      const uint64_t version = picture.version + 1;
      picture = CanvasPicture{w, h, std::move(frame.pixels), version};
      return;
    }
  }
  // The picture can be smaller than the limit tested earlier, as when the first frame at the
  // corner was small, so the patch must also fit the buffer that is really there.
  if (uint64_t{frame.x} + w > picture.width || uint64_t{frame.y} + h > picture.height) {
    view_log.debug("vesks :: {} drew outside its canvas; dropped", view.name);
    return;
  }
  write_region(picture);
}

// The reason counts only for Failed and Paused; for the other kinds a new reason alone is no
// change.
bool status_changed(const vesk::RunStatus& old_status, const vesk::RunStatus& new_status) {
  if (old_status.kind != new_status.kind) return true;
  using Kind = vesk::RunStatus::Kind;
  return (new_status.kind == Kind::Failed || new_status.kind == Kind::Paused) && old_status.reason != new_status.reason;
}

void on_status(VeskView& view, const vesk::RunStatus& status) {
  using Kind = vesk::RunStatus::Kind;
  // Compared with the old status, so this must come before run_status is overwritten below.
  // Starting and Failed drop the open prompt and proposal without a reply, while Paused and
  // Waiting send a refusal for each.
  if (status_changed(view.run_status, status)) {
    switch (status.kind) {
      case Kind::Starting:
      case Kind::Failed:
        drop_prompt_silently(view);
        view_answer_consent(view, false);
        break;
      case Kind::Paused:
      case Kind::Waiting:
        view_cancel_prompt(view);
        view_answer_consent(view, true);
        break;
      case Kind::Running: break;
    }
  }
  // Outside the change test, so a repeated Failed also lets go of held keys and buttons.
  if (status.kind == Kind::Failed) {
    view_log.info("vesks :: {} stopped: {}", view.name, safe_label_text(status.reason, 500));
    view_release_input(view);
  }
  view.run_status = status;
  view.host.instance_running = status.kind == Kind::Running;
  repaint(view);
}

void on_prompt(VeskView& view, vesk::event::PromptRequest& request, bool active) {
  const auto now = view.now();
  const bool keyboard = view.granted && view.granted->capabilities.contains(vesk::VeskCapability::InputKeyboard);
  // One question at a time: a prompt is turned down at once without the keyboard grant, while
  // another prompt or a host proposal is open, or within 2 seconds of last_no_at. The empty answer
  // still goes out, so the request isn't left hanging.
  if (!keyboard || view.prompt || view.host.pending || within(now, view.last_no_at, 2s)) {
    send(view, vesk::command::PromptAnswer{request.id, std::nullopt});
    return;
  }
  view.prompt = PendingPrompt{safe_label_text(request.first, 120), safe_label_text(request.second, 4000), request.id,
                              active, false};
  repaint(view);
}

void on_host_call(VeskView& view, vesk::event::HostCallRequest& call) {
  if (!view.granted || !view.granted->capabilities.contains(vesk::VeskCapability::HostCall)) {
    host_reply(view, call.id, false, host_error_json("this vesk wasn't allowed to ask tolvane anything"));
    return;
  }
  const auto now = view.now();
  const double elapsed =
      now > view.tokens_refilled_at ? std::chrono::duration<double>(now - view.tokens_refilled_at).count() : 0.0;
  // A token bucket that holds 64 calls and refills 60 a second. With 0.5 tokens left and 0.1 s
  // gone it holds 6.5, and the call leaves 5.5. A clock that went backwards adds nothing.
  view.host_call_tokens = std::min(64.0, view.host_call_tokens + elapsed * 60.0);
  // Moved on for refused calls too; the fraction earned so far stays in host_call_tokens, so
  // asking too early loses nothing.
  view.tokens_refilled_at = now;
  if (view.host_call_tokens < 1.0) {
    host_reply(view, call.id, false, host_error_json("this vesk is asking tolvane too often; ask again in a moment"));
    return;
  }
  view.host_call_tokens -= 1.0;
  // Only queued here; the id travels along so that the later answer can be matched to this call.
  view.host.outbox.push_back(tile_request::HostCall{std::move(call.name), std::move(call.payload), call.id});
}

void on_notice(VeskView& view, const std::string& text) {
  const auto now = view.now();
  if (within(now, view.last_notice_accepted, 10s)) {
    view_log.debug("vesks :: {} notified again within {}; dropped", view.name, "10s");
    return;
  }
  std::string safe = safe_label_text(text, 80);
  // Leaves before the time is stored, so a notice with nothing left after cleaning doesn't use up
  // the 10 seconds.
  if (safe.empty()) return;
  view.last_notice_accepted = now;
  view.notice_at = now;
  view.notice = std::move(safe);
  repaint(view);
  // Asks for a second frame when vesk_tile_title stops showing the notice after 6 seconds; without
  // it the old title could stay until something else repaints.
  repaint(view, 6000ms);
}

void on_swapped(VeskView& view, const std::optional<std::string>& error) {
  if (!error) {
    // The pending build becomes the shown one only now that the instance has confirmed it. On an
    // error it is dropped and view.build stays as it was.
    if (view.pending_swap) {
      view_log.info("vesks :: {} swapped to {}", view.pending_swap->manifest.slug,
                    view.pending_swap->digest.substr(0, 19));
      view.build = std::move(view.pending_swap);
      view.pending_swap.reset();
      view.host.slug = view.build->manifest.slug;
    }
    view.swap_error.reset();
  } else {
    view.pending_swap.reset();
    view.swap_error = *error;
  }
  repaint(view);
}

}  // namespace

VeskLauncher default_vesk_launcher() {
  return [](vesk::StartRequest request) -> std::unique_ptr<VeskLink> {
    return std::make_unique<HandleLink>(vesk::start_instance(std::move(request)));
  };
}

std::array<uint32_t, 2> manifest_canvas_size(const VeskBuild& build) {
  if (!build || !build->manifest.canvas) return {480, 480};
  // Capped while still 64 bits wide: 4294967297 gives 4096, where narrowing first would give 1.
  auto side = [](int64_t value) -> uint32_t { return value > 0 ? static_cast<uint32_t>(std::min<int64_t>(value, 4096)) : 480; };
  return {side(build->manifest.canvas->width), side(build->manifest.canvas->height)};
}

std::filesystem::path vesk_state_folder(const std::filesystem::path& vesks_folder, const vesk::PreparedVesk& build) {
  std::string folder_text;
  if (auto* folder = std::get_if<vesk::BundleOrigin::Folder>(&build.origin.value))
    folder_text = base::utf8_lossy(folder->path.string());
  else
    folder_text = std::get<vesk::BundleOrigin::Pulled>(build.origin.value).text;
  // Hashes where the build came from and not its contents, so a changed build from the same origin
  // with the same slug keeps its data, while equal slugs from different origins stay apart. The
  // first 16 bytes give 32 hex digits.
  const auto digest = base::sha256(folder_text);
  return vesks_folder / "state" /
         (build.manifest.slug + "-" + base::hex_lower(std::span<const uint8_t>(digest.data(), 16)));
}

uint32_t tile_hash(std::string_view tile_key) {
  uint32_t hash = 2166136261u;
  // Folds a whole 16-bit unit in one step, so "é" is one fold of 0xE9 and not two of its UTF-8
  // bytes. The multiplication is meant to wrap at 32 bits.
  auto fold = [&](uint16_t unit) {
    hash ^= unit;
    hash *= 16777619u;
  };
  for (size_t at = 0; at < tile_key.size();) {
    const base::Utf8Char read = base::decode_utf8(tile_key, at);
    at += read.length;
    const char32_t c = read.code_point;
    if (c > 0xFFFF) {
      // Splits a character beyond 16 bits into its surrogate pair: U+1F600 gives v = 0xF600, then
      // 0xD83D and 0xDE00.
      const char32_t v = c - 0x10000;
      fold(static_cast<uint16_t>(0xD800 + (v >> 10)));
      fold(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      fold(static_cast<uint16_t>(c));
    }
  }
  return hash;
}

std::string review_fingerprint(const ReviewCard& card) {
  // The separators keep "ab" + "c" apart from "a" + "bc", and \x01 stands for a missing value so
  // that it differs from an empty one.
  std::string out = card.title + '\0' + card.version + '\0' + card.from_label + '\0' + card.where + '\0' +
                    card.author.value_or("\x01") + '\0';
  for (const auto& row : card.capabilities)
    out += row.description + '\x02' + row.note.value_or("\x01") + (row.served ? "+" : "-") + '\0';
  for (const auto& row : card.host_calls) out += row.verb + '\x02' + row.description + (row.known ? "+" : "-") + '\0';
  for (const auto& host : card.image_hosts) out += host + '\0';
  // The digest takes part, so a changed build starts the wait again even when the visible text is
  // the same.
  out += card.grant.digest + '\0' + card.grant.source + '\0';
  for (const auto& verb : card.grant.granted_verbs) out += verb + '\x03';
  return out;
}

ReviewArming review_card_arming(VeskView& view, const ReviewCard& card) {
  constexpr auto arm_delay = 600ms;
  const auto now = view.now();
  std::string fingerprint = review_fingerprint(card);
  if (view.shown_review != fingerprint) {
    view.shown_review = std::move(fingerprint);
    view.shown_review_at = now;
    return {false, arm_delay};
  }
  // A clock that went backwards counts as "just shown".
  if (now < view.shown_review_at) return {false, arm_delay};
  const auto shown_for = now - view.shown_review_at;
  if (shown_for >= arm_delay) return {true, 0ms};
  // Rounded up, so the wait is never 0 while the card is unarmed: after 599.4 ms it is 1 ms, after
  // 250 ms it is 350.
  return {false, std::chrono::ceil<std::chrono::milliseconds>(arm_delay - shown_for)};
}

VeskView view_new(LocalVeskSource source, std::optional<std::string> name, std::string tile_key) {
  VeskView view;
  std::string shown = name ? *name : source.folder.filename().string();
  // A path that ends in a slash has an empty filename; "vesks/clock/" then takes "clock" from its
  // parent path.
  if (shown.empty()) shown = source.folder.parent_path().filename().string();
  view.name = safe_label_text(shown, 64);
  view.source = std::move(source);
  view.tile_key = std::move(tile_key);
  view.tile_number = ++tile_counter;
  view.launcher = default_vesk_launcher();
  view.tokens_refilled_at = view.now();
  view.host.source = view.source;
  return view;
}

void view_attach_instance(VeskView& view, VeskBuild build, StartResult result) {
  view.load_error.reset();
  view.name = safe_label_text(build->manifest.slug, 64);
  view.host.slug = build->manifest.slug;
  // With nothing running, the result simply becomes the tile's state, and starting is left to
  // view_launch.
  if (!view.link) {
    view.build = std::move(build);
    view.pending_review.reset();
    view.show_pending_review = false;
    if (auto* granted = std::get_if<StartResult::Granted>(&result.value))
      view.state = tile_state::Granted{std::move(granted->grants)};
    else if (auto* review = std::get_if<StartResult::NeedsReview>(&result.value))
      view.state = tile_state::Review{std::move(review->card)};
    else
      view.state = tile_state::WontRun{std::get<StartResult::WontRun>(result.value).reason};
    repaint(view);
    return;
  }
  if (auto* granted = std::get_if<StartResult::Granted>(&result.value)) {
    view.pending_review.reset();
    view.show_pending_review = false;
    // Compared with the grants the running instance was launched with. Equal ones allow a live
    // swap; any difference needs a restart, because an instance receives its grants at launch.
    if (view.granted && view.granted->capabilities == granted->grants.capabilities &&
        view.granted->host_calls == granted->grants.host_calls) {
      // The open question and proposal belong to the old code, so they are refused before the Swap
      // command goes out.
      view_cancel_prompt(view);
      view_answer_consent(view, true);
      // Copied before the move on the next line. It stays pending until on_swapped hears the
      // outcome, and meanwhile on_frame accepts the canvas sizes of both builds.
      view.pending_swap = build;
      send(view, vesk::command::Swap{std::move(build)});
    } else {
      view_restart_with_build(view, std::move(build), std::move(granted->grants));
    }
  } else if (auto* wont = std::get_if<StartResult::WontRun>(&result.value)) {
    // The running instance carries on; only the reason is kept.
    view.swap_error = wont->reason;
  } else {
    view.pending_review = VeskView::PendingReview{std::move(build),
                                                  std::move(std::get<StartResult::NeedsReview>(result.value).card)};
  }
  repaint(view);
}

void view_pump_events(VeskView& view, bool active) {
  if (!view.link) return;
  // The handlers take events by reference and may move pixels and payloads out of them, so an
  // event must not be used again after its handler.
  for (vesk::VeskEvent& event : view.link->drain()) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, vesk::event::Frame>) {
            on_frame(view, e);
            repaint(view);
          } else if constexpr (std::is_same_v<T, vesk::event::Status>) {
            on_status(view, e.status);
          } else if constexpr (std::is_same_v<T, vesk::event::Notice>) {
            if (view_log.enabled(log::Level::Debug))
              view_log.debug("vesk {} :: {}", view.name, safe_label_text(e.text, 500));
          } else if constexpr (std::is_same_v<T, vesk::event::PromptRequest>) {
            on_prompt(view, e, active);
          } else if constexpr (std::is_same_v<T, vesk::event::HostCallRequest>) {
            on_host_call(view, e);
          } else if constexpr (std::is_same_v<T, vesk::event::AiRequest>) {
            // Refused at once, so the request does get an answer under its id.
            send(view, vesk::command::AiAnswer{e.id, false, bytes_of("asking the AI from a vesk isn't in tolvane yet")});
          } else if constexpr (std::is_same_v<T, vesk::event::Notify>) {
            on_notice(view, e.text);
          } else if constexpr (std::is_same_v<T, vesk::event::OpenUrl>) {
            view_log.info("vesks :: {} wanted to open a link; that isn't in tolvane yet", view.name);
          } else if constexpr (std::is_same_v<T, vesk::event::SetEmbed>) {
            std::string title = safe_label_text(e.text, 48);
            if (title.empty()) view.vesk_title.reset();
            else view.vesk_title = std::move(title);
          } else if constexpr (std::is_same_v<T, vesk::event::Swapped>) {
            on_swapped(view, e.error);
          }
        },
        event);
  }
}

// The vesk's own title comes first, then the manifest's, then the tile's name when the manifest
// title is empty after cleaning or there is no build.
std::string vesk_tile_title(const VeskView& view) {
  std::string base = view.name;
  if (view.vesk_title) base = *view.vesk_title;
  else if (view.build) {
    std::string title = safe_label_text(view.build->manifest.title, 48);
    if (!title.empty()) base = std::move(title);
  }
  const auto now = view.now();
  // The notice isn't cleared after 6 seconds, only left out. A clock that went backwards counts it
  // as fresh.
  if (view.notice && (now < view.notice_at || now - view.notice_at < 6s)) return base + " · " + *view.notice;
  return base;
}

void send_keys(VeskView& view, const std::vector<KeyTransition>& transitions) {
  for (const KeyTransition& key : transitions)
    send(view, vesk::command::Key{static_cast<int32_t>(key.code), static_cast<int32_t>(key.state)});
}

void view_release_input(VeskView& view) {
  send_keys(view, key_release_all(view.key_state));
  // Released where the pointer was last seen, then forgotten, so a second call sends nothing for
  // the button.
  if (view.held_button) {
    send(view, vesk::command::Pointer{1, view.pointer_pos[0], view.pointer_pos[1], *view.held_button});
    view.held_button.reset();
  }
}

void view_cancel_prompt(VeskView& view) {
  if (view.prompt) {
    const uint32_t id = view.prompt->id;
    view.prompt.reset();
    send(view, vesk::command::PromptAnswer{id, std::nullopt});
    repaint(view);
  }
  view.prompt_has_focus = false;
}

void view_answer_consent(VeskView& view, bool refuse) {
  // Cleared even when no proposal is pending, so no old card area outlives its card.
  view.consent_card_rect.reset();
  if (!view.host.pending) return;  // nothing changed on screen
  const uint32_t id = view.host.pending->call_id;
  view.host.pending.reset();
  view.host.pending_since.reset();
  if (refuse) host_reply(view, id, false, host_error_json("the person said no"));
  repaint(view);
}

void view_restart_with_build(VeskView& view, VeskBuild build, ServableRequirements grants) {
  // Releasing input and stopping both go through the link, so they must come before it is reset.
  view_release_input(view);
  send(view, vesk::command::Stop{});
  view.link.reset();
  // The sender holds a bare pointer to the link just destroyed and must not be called again.
  view.host.sender = nullptr;
  view.granted.reset();
  view.pending_swap.reset();
  view.swap_error.reset();
  view.prompt.reset();
  view.host.pending.reset();
  view.host.pending_since.reset();
  view.consent_card_rect.reset();
  view.prompt_has_focus = false;
  view.run_status = {};
  view.host.instance_running = false;
  view.build = std::move(build);
  view.host.slug = view.build->manifest.slug;
  // Granted without a link is the state view_launch looks for, so its next call starts the new
  // build.
  view.state = tile_state::Granted{std::move(grants)};
  repaint(view);
}

void view_launch(VeskView& view) {
  auto* granted = std::get_if<tile_state::Granted>(&view.state);
  // Calling this again is harmless: an existing link, a hidden tile or a state other than Granted
  // ends it here.
  if (view.link || view.hidden || !view.build || !granted || !view.launcher) return;
  vesk::StartRequest request;
  request.room = view.room;
  request.prepared = view.build;
  request.services = std::make_shared<VeskTileHost>(vesk_state_folder(view.state_root, *view.build), view.room);
  request.granted = granted->grants.capabilities;
  request.instance_tag = tile_hash(view.tile_key);
  // Copied into the callback, so the request keeps no reference to the view.
  auto waker = view.repaint;
  request.repaint = [waker] {
    if (waker) waker(std::chrono::milliseconds(0));
  };
  view_log.info("vesks :: starting {} in {}", view.build->manifest.slug, view.tile_key);
  // A snapshot of what this instance may do, used for prompts, host calls and the comparison with
  // later builds; view.state may change separately.
  view.granted = granted->grants;
  view.host.allowed = granted->grants;
  view.link = view.launcher(std::move(request));
  view.run_status = {};
  // A new instance has heard nothing yet, so both values are marked unsent and
  // view_send_visibility reports them even if they are the same as before.
  view.sent_visible = not_sent;
  view.sent_focused = not_sent;
  view.host.run_state = VeskRunState::Running;
  // The sender borrows the link without owning it and is valid only while view.link holds this
  // object; view_restart_with_build clears both.
  VeskLink* link = view.link.get();
  view.host.sender = [link](HostReply reply) {
    link->send(vesk::command::HostCallAnswer{reply.call_id, reply.ok, bytes_of(reply.answer)});
  };
}

void view_send_visibility(VeskView& view) {
  if (!view.link) return;
  const uint8_t visible = view.hidden ? 0 : 1;
  if (view.sent_visible != visible) {
    send(view, vesk::command::SetVisible{visible == 1});
    view.sent_visible = visible;
  }
  const uint8_t focused = view.focused ? 1 : 0;
  if (view.sent_focused != focused) {
    send(view, vesk::command::SetFocused{focused == 1});
    view.sent_focused = focused;
  }
}

}  // namespace tolvane
