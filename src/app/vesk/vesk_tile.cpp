// Drawing a vesk tile and passing the person's input to its instance.
#include "app/vesk/vesk_tile.hpp"

#include "app/kit/note_rows.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/damage.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "config/theme.hpp"
#include "vesk/prompt_text.hpp"
#include "vesk/vesk_state.hpp"

#include <SDL_opengl.h>
#include <base/utf8.hpp>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tolvane::app {
namespace {

// Draws one vesk tile a frame and turns what the person does there into commands for the running
// instance. vesk_tile_body pumps waiting events, then lets view.state choose between a loading
// notice, the review card, a "not now" or "won't run" notice, and running_tile. running_tile
// uploads the newest picture, fits it to the tile, lays bars and cards over it and collects their
// areas, so that the pointer code that runs afterwards can leave those spots out. The functions
// share their state through VeskView: requests to the host are queued in host.outbox, while input
// and answers go straight to view.link. Buttons report a click from the same call that draws them,
// so drawing and deciding happen in one pass.
const log::Target logger{"tolvane::vesk::view"};

using namespace std::chrono_literals;
using Kind = vesk::RunStatus::Kind;

// How long the consent card must have stood in one place before "allow" works, so a click already
// on its way when the card appears or moves can't approve anything. The review card doesn't use
// this; its timing comes from review_card_arming.
constexpr auto arm_delay = 600ms;

// The right and bottom edges are outside, so stacked bars share no point: a 22-point bar at y 100
// holds 100 up to just under 122, and the next one starts at 122.
struct Area {
  float x0, y0, x1, y1;
  bool contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Does nothing when the view has no repaint callback. The delay lets a card ask for the frame in
// which its button becomes usable.
void request(VeskView& view, std::chrono::milliseconds after = 0ms) {
  if (view.repaint) view.repaint(after);
}

// The GPU's largest texture side, asked once.
uint32_t max_texture_side() {
  // Runs at the first call, so a GL context must be current by then. If the query leaves the value
  // at 0, 2048 is used instead.
  static const uint32_t side = [] {
    GLint value = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
    return value > 0 ? static_cast<uint32_t>(value) : 2048u;
  }();
  return side;
}

// Brings the texture up to the picture: a new texture when the size
// changed, else the pixels replaced in place.
void upload_picture(VeskView& view) {
  // With no new picture the old texture stays as it is, and a texture already at the picture's
  // version is not uploaded again, so frames without a change cost no transfer.
  if (!view.picture) return;
  const CanvasPicture& picture = *view.picture;
  if (view.texture && view.texture->version == picture.version) return;
  // Dropping the picture keeps this check and its log line from repeating every frame. A texture
  // uploaded earlier stays and goes on being shown.
  if (picture.width > max_texture_side() || picture.height > max_texture_side()) {
    logger.debug("vesks :: {} drew a picture larger than this GPU can show; dropped", view.name);
    view.picture.reset();
    return;
  }
  // The texture binding is shared GL state, so the one found here is put back after the upload.
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  // The rows are RGBA with no padding, so each is a multiple of 4 bytes (a 3-pixel row is 12) and
  // alignment 4 fits any width. A row length left over from another upload would skew the picture,
  // hence the 0.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // glTexSubImage2D can't resize a texture, so a change of width or height needs a new one. The
  // old one is freed once its last shared_ptr lets go.
  if (!view.texture || view.texture->width != picture.width || view.texture->height != picture.height) {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // No mipmaps are made here, and GL's default minifying filter needs them; without this line
    // the texture would be incomplete and sample as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Linear filtering at the border would otherwise blend in pixels from the opposite edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(picture.width), static_cast<GLsizei>(picture.height),
                 0, GL_RGBA, GL_UNSIGNED_BYTE, picture.rgba.data());
    // The deleter frees the GL name together with the struct, so the last owner must let go where
    // the GL context is current.
    view.texture = std::shared_ptr<CanvasTexture>(new CanvasTexture{id, picture.width, picture.height, picture.version},
                                                  [](CanvasTexture* texture) {
                                                    GLuint name = static_cast<GLuint>(texture->id);
                                                    glDeleteTextures(1, &name);
                                                    delete texture;
                                                  });
  } else {
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(view.texture->id));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(picture.width), static_cast<GLsizei>(picture.height),
                    GL_RGBA, GL_UNSIGNED_BYTE, picture.rgba.data());
    // Recorded only after the upload, so the version always tells which pixels the texture holds.
    view.texture->version = picture.version;
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  // Pixels replaced in place leave the texture id and the draw commands as they were, so the
  // change has to be reported separately.
  note_texture_change();
}

// Measures with the same wrap width it draws with, so wrapped text is centred as a block. An area
// 300 wide wraps at 276, and text 100 wide starts 100 in from the left. The 40-point floor keeps
// the wrap width positive in a very narrow area, where the text may then stick out.
void centered_text(const Rect& area, std::string_view text, Color color, float size = 13.0f) {
  ImFont* font = mono_font();
  const float wrap = std::max(area.width - 24.0f, 40.0f);
  ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
  ImVec2 at(area.x + (area.width - extent.x) / 2.0f, area.y + (area.height - extent.y) / 2.0f);
  ImGui::GetWindowDrawList()->AddText(font, size, at, paint(color), text.data(), text.data() + text.size(), wrap);
}

// A message centred in the area with an optional button under it; true
// when the button was clicked this frame.
bool notice_panel(VeskView& view, const Rect& area, std::string_view message, const char* button, const char* hint,
                  const char* id) {
  ThemeHandle theme = current_theme();
  // With a button the panel is 66 high: the message is centred in the top 30, and the button runs
  // from 34 to 58, leaving 8 below it. Without one the message has the whole 26.
  const float width = std::max(area.width - 32.0f, 80.0f);
  const float height = std::min(area.height, button ? 66.0f : 26.0f);
  const Rect panel{area.x + (area.width - width) / 2.0f, area.y + (area.height - height) / 2.0f, width, height};
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(ImVec2(panel.x, panel.y), ImVec2(panel.x + width, panel.y + height), paint(theme->bg_modal), 4.0f);
  centered_text(Rect{panel.x, panel.y, width, button ? 30.0f : height}, message, theme->fg_bright, 12.0f);
  // Returns before hint is used, so a caller without a button may pass null for both.
  if (!button) return false;
  // The tile number keeps the same notice in two tiles from sharing one ImGui id, and the inner id
  // separates the notices of a single tile.
  ImGui::PushID(static_cast<int>(view.tile_number));
  ImGui::PushID(id);
  ImGui::SetCursorScreenPos(ImVec2(panel.x + width / 2.0f - 40.0f, panel.y + 34.0f));
  const bool clicked = hint_button(button, hint, 12.0f, std::pair{80.0f, 24.0f}).clicked;
  ImGui::PopID();
  ImGui::PopID();
  return clicked;
}

constexpr std::pair<float, float> review_button_size{80.0f, 26.0f};

// "allow", drawn disabled (and never pressed) until the card has armed.
bool build_allow_button(bool allow_enabled) {
  // The result is masked with allow_enabled as well, so an early click is not counted whatever
  // hint_button reports for a disabled button.
  return hint_button("allow", "let it run with these", 13.0f, review_button_size, allow_enabled).clicked && allow_enabled;
}

// The answer row; 2 undecided, 0 not now, 1 allow.
int build_review_buttons(const BuildReview& review, bool allow_enabled) {
  // "not now" is checked second and overwrites the decision, so if both were reported in one frame
  // the refusal would win.
  int decision = build_allow_button(allow_enabled) ? 1 : 2;
  ImGui::SameLine();
  if (hint_button("not now", review.new_build ? "keep running the build you have" : "don't run it", 13.0f,
                  review_button_size)
          .clicked)
    decision = 0;
  return decision;
}

// The card's contents; its decision: 2 undecided, 0 not now, 1 allow.
int build_review_card(const BuildReview& review, bool allow_enabled) {
  ThemeHandle theme = current_theme();
  mono_label(build_review_title(review), 15.0f, theme->neon);
  mono_label(build_review_version_line(review), 12.0f, theme->fg_muted);
  if (review.description && !review.description->empty()) mono_label(*review.description, 11.0f, theme->fg_ghost);
  // Worded as the vesk's own claim, because the name comes with the card and nothing here checks
  // it.
  if (review.author) mono_label("it says it was made by " + *review.author, 11.0f, theme->fg_ghost);
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  // Both groups are looked for first so that a heading is drawn only when something will stand
  // under it.
  const bool any_supported = std::any_of(review.items.begin(), review.items.end(), [](const ReviewItem& i) { return i.supported; });
  const bool any_other = std::any_of(review.items.begin(), review.items.end(), [](const ReviewItem& i) { return !i.supported; });
  if (any_supported) {
    mono_label("what it does", 12.0f, theme->fg_bright);
    for (const ReviewItem& item : review.items)
      if (item.supported) bullet_line(build_review_item_line(item, review.picture_hosts), theme->fg_bright);
  }
  // Unsupported items are kept apart and muted, so they don't read as things the vesk will be able
  // to do once allowed.
  if (any_other) {
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    mono_label("what it asks for that tolvane can't do yet", 12.0f, theme->fg_muted);
    for (const ReviewItem& item : review.items)
      if (!item.supported) bullet_line(item.text, theme->fg_muted);
  }
  if (!review.lines.empty()) {
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    mono_label("what it can see and do in tolvane", 12.0f, theme->fg_bright);
    for (const ReviewLine& line : review.lines) bullet_line(line.text, line.emphasised ? theme->fg_bright : theme->fg_muted);
  }
  // The answer row comes last in the scrolled content, so on a short tile the person scrolls past
  // the list to reach it.
  ImGui::Dummy(ImVec2(0.0f, 10.0f));
  return build_review_buttons(review, allow_enabled);
}

// The card in its scroll area: text and buttons scroll together.
int build_review_scroll(const BuildReview& review, bool allow_enabled, ImVec2 size) {
  int decision = 2;
  // The child is transparent, so the card background painted by draw_review_card shows through.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // When the child is fully clipped its contents are skipped and the decision stays 2, undecided.
  // EndChild has to be called either way.
  if (ImGui::BeginChild("vesk-card", size, false)) {
    ImGui::PushTextWrapPos(0.0f);
    decision = build_review_card(review, allow_enabled);
    ImGui::PopTextWrapPos();
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  return decision;
}

// The card over the tile.
int draw_review_card(VeskView& view, const Rect& rect, const ReviewCard& card, bool is_new_build, bool armed) {
  ThemeHandle theme = current_theme();
  // The sizes are held at 1 or more because ImGui reads a child size of 0 as "fill what is left"
  // and a negative one as a distance from the far edge.
  const Rect inner{rect.x + 14.0f, rect.y + 14.0f, std::max(rect.width - 28.0f, 1.0f), std::max(rect.height - 28.0f, 1.0f)};
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(ImVec2(inner.x, inner.y), ImVec2(inner.x + inner.width, inner.y + inner.height),
                         paint(theme->bg_modal), 6.0f);
  painter->AddRect(ImVec2(inner.x, inner.y), ImVec2(inner.x + inner.width, inner.y + inner.height),
                   paint(theme->border_active), 6.0f, 0, 1.0f);
  int decision = 2;
  // Every tile's card uses the child name "vesk-card", so the tile number is what keeps their
  // scroll positions and buttons apart.
  ImGui::PushID(static_cast<int>(view.tile_number));
  ImGui::SetCursorScreenPos(ImVec2(inner.x + 10.0f, inner.y + 8.0f));
  decision = build_review_scroll(build_review_of(card, is_new_build), armed,
                                 ImVec2(std::max(inner.width - 20.0f, 1.0f), std::max(inner.height - 16.0f, 1.0f)));
  ImGui::PopID();
  return decision;
}

// Returns a copy: the card is shared and const, and may still be on show elsewhere.
GrantRecord grant_of(const ReviewCard& card) { return card.grant; }

// The review card and its decision.
void view_review_card(VeskView& view, const Rect& rect, const std::shared_ptr<const ReviewCard>& card,
                      bool is_new_build) {
  // While the card isn't armed, a repaint is asked for after the remaining wait, so "allow" comes
  // alive even if the person touches nothing.
  const ReviewArming arming = review_card_arming(view, *card);
  const bool armed = arming.armed;
  if (!armed) request(view, arming.wait);
  const int decision = draw_review_card(view, rect, *card, is_new_build, armed);
  // Refusing a new build drops just that build, and the running one carries on. Refusing the first
  // review moves to NotNow, which keeps the card so that the notice's "review" button can bring it
  // back.
  if (decision == 0) {
    if (view.pending_review) {
      view.pending_review.reset();
      view.show_pending_review = false;
    } else if (std::holds_alternative<tile_state::Review>(view.state)) {
      view.state = tile_state::NotNow{card};
    }
    request(view);
  } else if (decision == 1) {
    // Copied out of the card, which is const and shared, so that the copy can be moved on below.
    ServableRequirements grants = card->servable;
    if (view.pending_review) {
      // The build must be moved out before the reset, which destroys the pending review that owns
      // it. The card outlives the reset because the caller holds its own shared_ptr to it.
      VeskBuild build = std::move(view.pending_review->build);
      view.pending_review.reset();
      view.show_pending_review = false;
      // The grant is queued before the restart, and what it records is the grant of the very card
      // the person saw.
      view.host.outbox.push_back(tile_request::Grant{grant_of(*card)});
      view_restart_with_build(view, std::move(build), std::move(grants));
    } else {
      view.host.outbox.push_back(tile_request::Grant{grant_of(*card)});
      // From the next frame vesk_tile_body takes its last branch for this state, and running_tile
      // launches the vesk.
      view.state = tile_state::Granted{std::move(grants)};
    }
    request(view);
  }
}

void fill(const Area& area, ImU32 color) {
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(area.x0, area.y0), ImVec2(area.x1, area.y1), color);
}

// A bar across the top of the tile; its area.
Area top_bar(const Rect& rect, float top, float height, std::string_view text, Color ink) {
  // The text is neither wrapped nor shortened here; callers limit its length and running_tile's
  // clip cuts off the rest. The returned area belongs in `covered`, or clicks on the bar would
  // also reach the vesk below.
  ThemeHandle theme = current_theme();
  Area bar{rect.x, top, rect.x + rect.width, top + height};
  fill(bar, paint(theme->bg_panel));
  ImGui::GetWindowDrawList()->AddText(mono_font(), 12.0f, ImVec2(bar.x0 + 8.0f, top + (height - 12.0f) / 2.0f),
                                      paint(ink), text.data(), text.data() + text.size());
  return bar;
}

std::string display_title(const VeskView& view) {
  // Falls back to the view's name when there is no build yet or when nothing is left of the
  // manifest's title after safe_label_text.
  if (view.build) {
    std::string title = safe_label_text(view.build->manifest.title, 48);
    if (!title.empty()) return title;
  }
  return view.name;
}

// The vesk's question: a card at the bottom of the picture. Its area.
Area prompt_card(VeskView& view, const Rect& image) {
  ThemeHandle theme = current_theme();
  // view.prompt must be set; running_tile checks it before calling. This is a reference into the
  // optional, so it is dead after the reset below.
  PendingPrompt& prompt = *view.prompt;
  // On a picture lower than 62 points the card covers the picture's whole height rather than
  // rising above it.
  const float height = std::min(62.0f, image.height);
  Area card{image.x, image.y + image.height - height, image.x + image.width, image.y + image.height};
  fill(card, paint(theme->bg_modal));
  ImGui::GetWindowDrawList()->AddRect(ImVec2(card.x0, card.y0), ImVec2(card.x1, card.y1), paint(theme->border_idle));
  const std::string asks = safe_label_text(fmt::format("{} asks: {}", display_title(view), prompt.question), 160);
  ImGui::GetWindowDrawList()->AddText(mono_font(), 12.0f, ImVec2(card.x0 + 8.0f, card.y0 + 6.0f),
                                      paint(theme->fg_bright), asks.c_str());
  ImGui::PushID(static_cast<int>(view.tile_number));
  ImGui::PushID("vesk-prompt");
  ImGui::SetCursorScreenPos(ImVec2(card.x0 + 8.0f, card.y0 + 28.0f));
  // Leaves 16 for the margins and 150 for the two buttons: a card 500 wide gives a field of 334.
  // The field never goes below 60.
  ImGui::SetNextItemWidth(std::max(card.x1 - card.x0 - 16.0f - 150.0f, 60.0f));
  // SetKeyboardFocusHere acts on the next widget, so it has to stay ahead of InputText. The flag
  // is cleared at once; otherwise the field would take the keyboard back every frame.
  if (prompt.focus_field) {
    ImGui::SetKeyboardFocusHere();
    prompt.focus_field = false;
  }
  // Room for 4000 characters at UTF-8's longest, 4 bytes each, and a closing zero. The buffer is
  // refilled from prompt.answer every frame, and the answer is cut to 4000 again after each edit,
  // so the copy fits.
  std::vector<char> buffer(4000 * 4 + 1, 0);
  std::copy(prompt.answer.begin(), prompt.answer.end(), buffer.begin());
  bool sent = false, refused = false;
  // Last frame's focus is needed because ImGui ends editing on Enter or Escape, so by the time the
  // key is looked at below the field may already be inactive.
  const bool was_focused = view.prompt_has_focus;
  ImGui::InputText("##answer", buffer.data(), buffer.size());
  const bool focused_now = ImGui::IsItemActive();
  view.prompt_has_focus = focused_now;
  prompt.answer = std::string(base::utf8_prefix(buffer.data(), 4000));
  // Enter answers and Escape declines, while the field has the keyboard
  // or in the frame it lost it.
  if (focused_now || was_focused) {
    auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); };
    if (pressed(ImGuiKey_Escape)) refused = true;
    else if (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter)) sent = true;
    // The prompt is gone by the time forward_keys runs in this frame, so this flag is what stops
    // the same Enter or Escape from also reaching the vesk.
    view.prompt_took_keys = sent || refused;
  }
  ImGui::SameLine();
  if (hint_button("ok", "answer (⏎)", 12.0f, std::nullopt).clicked) sent = true;
  ImGui::SameLine();
  if (hint_button("cancel", "don't answer (esc)", 12.0f, std::nullopt).clicked) refused = true;
  ImGui::PopID();
  ImGui::PopID();
  if (sent || refused) {
    // Copied before the reset, which destroys the prompt it is read from.
    const uint32_t id = prompt.id;
    // An empty answer and a refusal stay distinct: "ok" on an empty field sends an empty byte
    // vector, while declining sends no value at all.
    std::optional<std::vector<uint8_t>> answer;
    if (sent) answer = std::vector<uint8_t>(prompt.answer.begin(), prompt.answer.end());
    else view.last_no_at = view.now();
    view.prompt.reset();
    view.prompt_has_focus = false;
    view.got_input = true;
    if (view.link) view.link->send(vesk::command::PromptAnswer{id, std::move(answer)});
    request(view);
  }
  return card;
}

// The card for an action the vesk proposes. Its area.
Area consent_card(VeskView& view, const Rect& rect) {
  ThemeHandle theme = current_theme();
  // host.pending must be set, as the caller checks. The reference is valid until a button handler
  // below moves or clears the proposal.
  const Proposal& proposal = *view.host.pending;
  const float width = std::min(rect.width - 16.0f, 460.0f);
  // The taller card makes room for the text the vesk wants to write; a low tile shrinks either
  // kind.
  const float height = std::min(rect.height - 16.0f, proposal.shown ? 170.0f : 110.0f);
  Area card{rect.x + (rect.width - width) / 2.0f, rect.y + (rect.height - height) / 2.0f, 0, 0};
  card.x1 = card.x0 + width;
  card.y1 = card.y0 + height;
  const auto now = view.now();
  const std::array<float, 4> corners{card.x0, card.y0, card.x1, card.y1};
  // On its first frame, or when a corner has shifted more than half a point since the last one,
  // the card starts its wait over, so "allow" can't slide under a pointer and be usable at once.
  bool moved = !view.consent_card_rect;
  if (view.consent_card_rect)
    for (size_t i = 0; i < 4; ++i) moved = moved || std::abs((*view.consent_card_rect)[i] - corners[i]) > 0.5f;
  if (moved) {
    view.host.pending_since = now;
    request(view, std::chrono::duration_cast<std::chrono::milliseconds>(arm_delay));
  }
  view.consent_card_rect = corners;
  // Without a start time the wait counts as just begun, so the card is not armed. The check that
  // now isn't before since keeps a start time in the future from arming it.
  const auto since = view.host.pending_since.value_or(now);
  const bool armed = now >= since && now - since >= arm_delay;
  // Asks for the frame in which the wait ends: 200 ms in, that is 400 ms from now.
  if (!armed && now >= since) request(view, std::chrono::duration_cast<std::chrono::milliseconds>(arm_delay - (now - since)));

  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(ImVec2(card.x0, card.y0), ImVec2(card.x1, card.y1), paint(theme->bg_modal), 6.0f);
  painter->AddRect(ImVec2(card.x0, card.y0), ImVec2(card.x1, card.y1), paint(theme->amber), 6.0f, 0, 1.0f);
  bool yes = false, no = false;
  ImGui::PushID(static_cast<int>(view.tile_number));
  ImGui::PushID("vesk-consent");
  ImGui::SetCursorScreenPos(ImVec2(card.x0 + 10.0f, card.y0 + 8.0f));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // The 48 points taken off keep the scrolling text above the button row, which is 22 high and 8
  // from the bottom edge. A card 110 high leaves 62 for the text.
  if (ImGui::BeginChild("##consent", ImVec2(std::max(width - 20.0f, 1.0f), std::max(height - 48.0f, 1.0f)), false)) {
    ImGui::PushFont(mono_font());
    ImGui::PushTextWrapPos(0.0f);
    // The label is made safe where it is built and keeps a folder exactly,
    // so it isn't collapsed or cut again here.
    const std::string wants = fmt::format("{} wants to {}", display_title(view), proposal.label);
    // The text goes in as an argument to "%s", so a percent sign in a label or a file's content
    // isn't read as a format.
    ImGui::TextColored(toolkit_color(theme->fg_bright), "%s", wants.c_str());
    if (proposal.shown) {
      const WritePromptText shown = write_prompt_text(*proposal.shown);
      if (shown.lines_warning) ImGui::TextColored(toolkit_color(theme->amber), "%s", shown.lines_warning->c_str());
      ImGui::PushStyleColor(ImGuiCol_ChildBg, toolkit_color(theme->bg_deep));
      // The proposed text scrolls in a box of its own, so a long one can't push the notes after it
      // far down the card.
      if (ImGui::BeginChild("##vesk-write", ImVec2(0.0f, 40.0f), false)) {
        ImGui::SetCursorPos(ImVec2(6.0f, 6.0f));
        ImGui::TextColored(toolkit_color(theme->neon), "%s", shown.shown.c_str());
      }
      ImGui::EndChild();
      ImGui::PopStyleColor();
      if (shown.more_note) ImGui::TextColored(toolkit_color(theme->fg_ghost), "%s", shown.more_note->c_str());
    }
    if (proposal.detail) ImGui::TextColored(toolkit_color(theme->fg_muted), "%s", proposal.detail->c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  // "no" sits against the right margin and "allow" to its left with 8 between them, so "allow"
  // starts 148 in from that margin.
  const float bottom = card.y1 - 8.0f - 22.0f, right = card.x1 - 10.0f;
  ImGui::SetCursorScreenPos(ImVec2(right - 70.0f - 8.0f - 70.0f, bottom));
  // Masked with armed as well, so an early click does nothing whatever the disabled button
  // reports.
  if (hint_button("allow", "do it, this once", 12.0f, std::pair{70.0f, 22.0f}, armed).clicked && armed) yes = true;
  ImGui::SetCursorScreenPos(ImVec2(right - 70.0f, bottom));
  if (hint_button("no", "don't", 12.0f, std::pair{70.0f, 22.0f}).clicked) no = true;
  ImGui::PopID();
  ImGui::PopID();
  if (yes) {
    view.consent_card_rect.reset();
    // Moved out before the reset, so the approval carries the same proposal the card showed and
    // can't be given twice. Clearing the corners and the start time makes the next proposal wait
    // its full time.
    Proposal taken = std::move(*view.host.pending);
    view.host.pending.reset();
    view.host.pending_since.reset();
    view.host.outbox.push_back(tile_request::Approved{std::move(taken)});
    view.got_input = true;
    request(view);
  } else if (no) {
    // Both records of the refusal take this frame's time, and they are set before
    // view_answer_consent is called.
    view.got_input = true;
    view.last_consent_no_at = now;
    view.host.last_no = now;
    view_answer_consent(view, true);
  }
  return card;
}

// False until something has been granted, so no input is forwarded before then.
bool has(const VeskView& view, vesk::VeskCapability capability) {
  return view.granted && view.granted->capabilities.contains(capability);
}

void forward_keys(VeskView& view, Frame& frame, bool active) {
  // Read and cleared in one step ahead of the checks, so the flag holds back keys for a single
  // frame.
  const bool taken = std::exchange(view.prompt_took_keys, false);
  if (!active || !view.focused || !has(view, vesk::VeskCapability::InputKeyboard) || view.prompt_has_focus || taken) {
    // When keys stop going to the vesk, whatever it believes is held must be let go, or a key
    // would stay down for it. The check avoids a release every frame when nothing is held.
    const KeyState& keys = view.key_state;
    if (!keys.held.empty() || keys.shift || keys.ctrl || keys.alt || keys.meta || keys.command) view_release_input(view);
    return;
  }
  for (const InputEvent& event : frame.input.events) {
    const auto* key = std::get_if<KeyEvent>(&event);
    if (!key) continue;
    std::vector<KeyTransition> transitions;
    // Modifier changes enter the list before the key itself, so for Ctrl+C the vesk sees Ctrl go
    // down first. Keys without a code still bring the modifiers up to date.
    key_modifiers_update(view.key_state,
                         KeyFlags{.alt = key->modifiers.alt,
                                  .ctrl = key->modifiers.ctrl,
                                  .shift = key->modifiers.shift,
                                  .meta = key->modifiers.mac_cmd,
                                  .command = key->modifiers.command},
                         transitions);
    if (auto code = vesk_key_code(key->key)) {
      const auto unsigned_code = static_cast<uint32_t>(*code);
      if (key->pressed) {
        // The first number is 0 for down and 1 for up. A repeated press sends another 0, while the
        // set holds the code once.
        view.key_state.held.insert(unsigned_code);
        transitions.push_back({0, unsigned_code});
        view.got_input = true;
      } else {
        view.key_state.held.erase(unsigned_code);
        transitions.push_back({1, unsigned_code});
      }
    }
    send_keys(view, transitions);
  }
}

void forward_pointer(VeskView& view, const FrameInput& input, const Rect& image, std::array<uint32_t, 2> canvas,
                     const std::vector<Area>& covered) {
  // view.link is used unchecked from here on, so this test has to come first.
  if (!has(view, vesk::VeskCapability::InputPointer) || !view.link) return;
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 at = io.MousePos;
  // The flag keeps the window counted as hovered while one of its items is active.
  const bool over_window = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  const Area image_area{image.x, image.y, image.x + image.width, image.y + image.height};
  // A point under a bar or card doesn't count as over the picture, so answering a card never
  // presses something in the vesk behind it.
  const bool over = over_window && image_area.contains(at.x, at.y) &&
                    std::none_of(covered.begin(), covered.end(), [&](const Area& a) { return a.contains(at.x, at.y); });
  const auto point = canvas_point(image, canvas, at.x, at.y);
  // While a button is held the toolkit's place stays where the press was;
  // the window's own pointer events follow the pointer, as the deck's other
  // drags do, up to the release, which comes where they left it (a move
  // after it in the same frame is the pointer going on to somewhere else).
  // Toolkit button order: primary, secondary, middle, extra 1, extra 2.
  constexpr int32_t numbers[5] = {0, 2, 1, 3, 4};
  // The same table read backwards: 2 gives 1. held_button is filled from this table, so the search
  // finds it.
  const auto toolkit_button = [&](int32_t number) {
    return static_cast<int>(std::find(std::begin(numbers), std::end(numbers), number) - std::begin(numbers));
  };
  if (view.held_button && ImGui::IsMouseDown(toolkit_button(*view.held_button)))
    for (const InputEvent& event : input.events) {
      if (const auto* button = std::get_if<PointerButtonEvent>(&event); button && !button->pressed) break;
      const auto* move = std::get_if<PointerMovedEvent>(&event);
      if (!move) continue;
      const auto moved_to = canvas_point(image, canvas, move->x, move->y);
      // Outside the picture many pointer places clamp to one canvas point, and repeats of it are
      // not sent.
      if (moved_to == view.pointer_pos) continue;
      view.pointer_pos = moved_to;
      view.link->send(vesk::command::Pointer{2, moved_to[0], moved_to[1], -1});
    }
  for (int b = 0; b < 5; ++b) {
    // One button at a time: a press while another is held is ignored, and so is its release, since
    // it doesn't match held_button. In the commands 0 is press, 1 release and 2 move, the last
    // with -1 for the button.
    if (over && !view.held_button && ImGui::IsMouseClicked(b)) {
      view.pointer_pos = point;
      view.link->send(vesk::command::Pointer{0, point[0], point[1], numbers[b]});
      view.held_button = numbers[b];
      // There is no test for being over the picture, so a drag that ends outside the tile still
      // gives the vesk its release.
      view.got_input = true;
    } else if (view.held_button == numbers[b] && ImGui::IsMouseReleased(b)) {
      const auto released = view.pointer_pos;
      view.link->send(vesk::command::Pointer{1, released[0], released[1], numbers[b]});
      view.held_button.reset();
    }
  }
  // Plain hovering; while a button is held the loop above reports the moves instead.
  if (!view.held_button && over && (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f) && point != view.pointer_pos) {
    view.pointer_pos = point;
    view.link->send(vesk::command::Pointer{2, point[0], point[1], -1});
  }
  if (over && (io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f) && image.width > 0.0f) {
    // Turns screen points into canvas pixels: a canvas 800 wide shown at 400 gives 2, so one wheel
    // step of 40 points becomes 80. The signs flip because ImGui counts scrolling up as positive.
    // The width test above prevents a division by zero.
    const float per_point = static_cast<float>(canvas[0]) / image.width;
    const float dx = -io.MouseWheelH * 40.0f * per_point, dy = -io.MouseWheel * 40.0f * per_point;
    view.link->send(vesk::command::Wheel{dx, dy});
    view.got_input = true;
  }
}

void running_tile(VeskView& view, Frame& frame, const Rect& rect, bool active) {
  ThemeHandle theme = current_theme();
  // Launching and visibility come before the early returns below, so they are seen to even while a
  // card or the paused notice fills the tile.
  view_launch(view);
  view_send_visibility(view);
  if (view.show_pending_review) {
    if (view.pending_review) {
      // The card takes the tile's place without stopping the running build, so keys and buttons
      // that build thinks are held are let go first.
      view_release_input(view);
      // A shared_ptr of its own keeps the card alive when the decision resets pending_review.
      auto card = view.pending_review->card;
      view_review_card(view, rect, card, true);
      return;
    }
    view.show_pending_review = false;
  }
  upload_picture(view);
  // Until the first picture arrives the manifest's size stands in, so the black placeholder
  // already has the vesk's shape.
  const std::array<uint32_t, 2> canvas =
      view.texture ? std::array<uint32_t, 2>{view.texture->width, view.texture->height} : manifest_canvas_size(view.build);
  const Rect image = fit_canvas(rect, canvas);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // Each way out after this needs its own PopClipRect; the paused return below has one.
  painter->PushClipRect(ImVec2(rect.x, rect.y), ImVec2(rect.x + rect.width, rect.y + rect.height), true);
  const ImVec2 min(image.x, image.y), max(image.x + image.width, image.y + image.height);
  if (view.texture)
    painter->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(view.texture->id)), min, max);
  else
    painter->AddRectFilled(min, max, IM_COL32(0, 0, 0, 255));

  // Returns before the prompt and consent cards, so neither can be answered while the vesk is
  // paused.
  if (view.run_status.kind == Kind::Paused) {
    view_release_input(view);
    painter->AddRectFilled(min, max, IM_COL32(0, 0, 0, 0x8C));
    centered_text(rect, safe_label_text(view.run_status.reason, 160), theme->fg_bright);
    painter->PopClipRect();
    return;
  }
  std::vector<Area> covered;
  // The next free height for a bar: with a swap error showing, the new-build bar starts 22 lower.
  float top = rect.y;
  if (view.swap_error) {
    covered.push_back(top_bar(rect, top, 22.0f,
                              safe_label_text(fmt::format("the new build didn't load: {}", *view.swap_error), 160),
                              theme->amber));
    top += 22.0f;
  }
  if (view.pending_review) {
    covered.push_back(top_bar(rect, top, 26.0f,
                              safe_label_text(fmt::format("{} has a new build that asks for more", vesk_tile_title(view)), 120),
                              theme->neon));
    ImGui::PushID(static_cast<int>(view.tile_number));
    ImGui::SetCursorScreenPos(ImVec2(rect.x + rect.width - 84.0f, top + 1.0f));
    if (hint_button("review", "see what the new build asks for", 12.0f, std::pair{80.0f, 24.0f}).clicked) {
      view.show_pending_review = true;
      request(view);
    }
    ImGui::PopID();
  }
  // Shown only while there is nothing to look at; once a texture exists its picture stays up
  // during a start.
  if (view.run_status.kind == Kind::Starting && !view.texture) {
    centered_text(rect, fmt::format("starting {}…", vesk_tile_title(view)), theme->fg_muted);
  } else if (view.run_status.kind == Kind::Failed) {
    painter->AddRectFilled(min, max, IM_COL32(0, 0, 0, 0x8C));
    if (notice_panel(view, rect, safe_label_text(fmt::format("this vesk stopped: {}", view.run_status.reason), 160),
                     "restart", "start it again", "restart")) {
      // A question or proposal from the stopped run must not be answered into the new one, so both
      // go, along with the consent card's timing and place. Resetting the status takes the notice
      // away without waiting for the instance to report.
      view.prompt.reset();
      view.host.pending.reset();
      view.host.pending_since.reset();
      view.consent_card_rect.reset();
      view.prompt_has_focus = false;
      view.run_status = {};
      if (view.link) view.link->send(vesk::command::Restart{});
    }
  } else if (view.run_status.kind == Kind::Waiting) {
    centered_text(rect, safe_label_text(view.run_status.reason, 160), theme->fg_muted);
  }
  // Cards are drawn after the picture, so they lie on top of it, and their areas must be in
  // `covered` before forward_pointer runs.
  if (view.prompt) covered.push_back(prompt_card(view, image));
  if (view.host.pending) covered.push_back(consent_card(view, rect));
  painter->PopClipRect();

  if (view.hidden || view.run_status.kind == Kind::Failed) return;
  // Losing focus lets go of held input first, so the vesk isn't left with a button or key down.
  // The pointer is still forwarded after this, but forward_keys needs focus.
  if (!view.focused) view_release_input(view);
  forward_pointer(view, frame.input, image, canvas, covered);
  forward_keys(view, frame, active);
}

}  // namespace

// Gives the numbers browsers use as keyCode. Plus and Equals share 187, being one key on a US
// keyboard.
std::optional<int32_t> vesk_key_code(Key key) {
  switch (key) {
    case Key::ArrowDown: return 40;
    case Key::ArrowLeft: return 37;
    case Key::ArrowRight: return 39;
    case Key::ArrowUp: return 38;
    case Key::Escape: return 27;
    case Key::Tab: return 9;
    case Key::Backspace: return 8;
    case Key::Enter: return 13;
    case Key::Space: return 32;
    case Key::Insert: return 45;
    case Key::Delete: return 46;
    case Key::Home: return 36;
    case Key::End: return 35;
    case Key::PageUp: return 33;
    case Key::PageDown: return 34;
    case Key::Minus: return 189;
    case Key::Plus:
    case Key::Equals: return 187;
    case Key::Comma: return 188;
    case Key::Period: return 190;
    case Key::Slash: return 191;
    case Key::Backslash: return 220;
    case Key::Semicolon: return 186;
    case Key::Quote: return 222;
    case Key::Backtick: return 192;
    case Key::OpenBracket: return 219;
    case Key::CloseBracket: return 221;
    default: break;
  }
  // The three ranges count on the enumerators being consecutive: Num3 gives 51, C gives 67 and F5
  // gives 116.
  if (key >= Key::Num0 && key <= Key::Num9) return 48 + (static_cast<int32_t>(key) - static_cast<int32_t>(Key::Num0));
  if (key >= Key::A && key <= Key::Z) return 65 + (static_cast<int32_t>(key) - static_cast<int32_t>(Key::A));
  if (key >= Key::F1 && key <= Key::F12) return 112 + (static_cast<int32_t>(key) - static_cast<int32_t>(Key::F1));
  // A key with no number is not sent as a key, though forward_keys still takes its modifiers into
  // account.
  return std::nullopt;
}

// The largest rectangle of the canvas's shape that fits, centred: a 400 by 400 canvas in an 800 by
// 400 area has scale 1 and starts 200 in. An empty canvas or area gives a zero-size rectangle at
// the centre, which avoids dividing by zero and contains no point.
Rect fit_canvas(const Rect& area, std::array<uint32_t, 2> canvas) {
  if (canvas[0] == 0 || canvas[1] == 0 || area.width <= 0.0f || area.height <= 0.0f)
    return {area.x + area.width / 2.0f, area.y + area.height / 2.0f, 0.0f, 0.0f};
  const float scale = std::min(area.width / static_cast<float>(canvas[0]), area.height / static_cast<float>(canvas[1]));
  const float w = static_cast<float>(canvas[0]) * scale, h = static_cast<float>(canvas[1]) * scale;
  return {area.x + (area.width - w) / 2.0f, area.y + (area.height - h) / 2.0f, w, h};
}

// Undoes fit_canvas for one point: with the picture at x 100 and 400 wide over an 800 canvas, x
// 300 is half way and gives 400. Points outside clamp to the edge, so a drag beyond the picture
// stays in range; the far edge gives the full 800. A picture of zero size gives 0.
std::array<float, 2> canvas_point(const Rect& image, std::array<uint32_t, 2> canvas, float x, float y) {
  auto unit = [](float value, float from, float size) {
    if (size <= 0.0f) return 0.0f;
    return std::clamp((value - from) / size, 0.0f, 1.0f);
  };
  return {unit(x, image.x, image.width) * static_cast<float>(canvas[0]),
          unit(y, image.y, image.height) * static_cast<float>(canvas[1])};
}

void vesk_tile_body(Tab& tab, Frame& frame, const Rect& area, bool active) {
  // A tab of another kind, or one whose payload is empty, draws nothing and is left untouched.
  auto* held = std::get_if<TabPayload<VeskState>>(&tab.kind);
  if (!held || !*held) return;
  VeskView& view = (*held)->view;
  // The old value is saved before it is overwritten; the next test needs it to tell whether the
  // tile has just come back on screen, in which case a waiting prompt gets the keyboard again.
  view.was_on_screen = view.on_screen;
  view.on_screen = true;
  if (view.prompt && !view.was_on_screen) view.prompt->focus_field = true;
  // Pumped before the state is looked at, so whatever the events change is drawn in this frame.
  view_pump_events(view, active);
  ThemeHandle theme = current_theme();
  if (std::holds_alternative<tile_state::Loading>(view.state)) {
    if (view.load_error) {
      if (notice_panel(view, area, safe_label_text(fmt::format("this vesk didn't load: {}", *view.load_error), 200),
                       "try again", "read the folder again", "again")) {
        // With the error cleared the tile goes back to "loading…" while the queued request has the
        // source read again.
        view.load_error.reset();
        view.host.outbox.push_back(tile_request::ReadAgain{view.source});
      }
    } else {
      centered_text(area, "loading…", theme->fg_muted);
    }
  } else if (auto* review = std::get_if<tile_state::Review>(&view.state)) {
    // A copy, because the decision may replace view.state and destroy the Review that `review`
    // points into.
    auto card = review->card;
    view_review_card(view, area, card, false);
  } else if (auto* not_now = std::get_if<tile_state::NotNow>(&view.state)) {
    if (notice_panel(view, area, fmt::format("{} isn't running — you said not now.", vesk_tile_title(view)), "review",
                     "see what it asks for again", "review")) {
      // The new Review takes its share of the card before the assignment destroys the NotNow that
      // not_now points into.
      view.state = tile_state::Review{not_now->card};
      request(view);
    }
  } else if (auto* wont = std::get_if<tile_state::WontRun>(&view.state)) {
    // No button, so the person can't start the vesk from this notice and the result needs no
    // check.
    notice_panel(view, area, safe_label_text(fmt::format("{} won't run here: {}", vesk_tile_title(view), wont->reason), 200),
                 nullptr, nullptr, "wont");
  } else {
    running_tile(view, frame, area, active);
  }
  // Set last, since the state may have changed while the tile was drawn.
  tab.title = vesk_tile_title(view);
}

}  // namespace tolvane::app
