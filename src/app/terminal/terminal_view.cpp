// Drawing a shell tab's grid from the glyph atlas, and the view's mouse,
// wheel, keyboard and menu handling.
#include "app/terminal/terminal_view.hpp"

#include "app/kit/widgets.hpp"
#include "app/window/damage.hpp"
#include "app/window/glyph_atlas.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "config/theme.hpp"
#include "input/terminal_keys.hpp"
#include "shell/shell_session.hpp"
#include "shell/terminal_input.hpp"
#include "shell/terminal_pump.hpp"

#include <SDL_opengl.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <thread>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::tab"};

// Margin between the tile's edge and the grid, on each side.
constexpr float grid_margin = 4.0f;
constexpr int min_cols = 20;
constexpr int min_rows = 3;

// Scrolling while a selection is dragged past the grid's edge: at most
// this many rows a frame, with the next frame this soon.
constexpr int drag_scroll_max_rows = 5;
constexpr auto drag_scroll_interval = std::chrono::milliseconds(50);

// A press within this time and distance of the last one continues it
// (double and triple clicks); a move this far from the press is a drag.
constexpr double multi_click_seconds = 0.30;
constexpr float multi_click_distance = 6.0f;
constexpr float drag_threshold = 4.0f;

// One notch of the wheel, in points, as the view measures scrolling.
constexpr float wheel_notch_points = 50.0f;

// How much of their brightness the focus outline and the scroll track keep.
constexpr float focus_outline_brightness = 0.55f;
constexpr float scroll_track_brightness = 0.22f;

ImU32 packed(Color color) { return color.to_unmultiplied().packed_abgr(); }

// The colour at a share of its brightness, opacity unchanged.
Color dimmed(Color color, float factor) {
  Color straight = color.to_unmultiplied();
  auto mul = [factor](std::uint8_t c) { return static_cast<std::uint8_t>(std::lround(c * factor)); };
  return Color::unmultiplied(mul(straight.red), mul(straight.green), mul(straight.blue), straight.alpha);
}

// A picture from a console's side channel as a texture, freed with it.
std::shared_ptr<void> upload_picture(const Picture& picture) {
  GLuint id = 0;
  glGenTextures(1, &id);
  note_texture_change();  // the name may be a freed picture's
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(picture.width), static_cast<GLsizei>(picture.height),
               0, GL_RGBA, GL_UNSIGNED_BYTE, picture.pixels.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return std::shared_ptr<void>(reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), [](void* handle) {
    GLuint name = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(handle));
    glDeleteTextures(1, &name);
  });
}

// A shell echoes typed keys within a millisecond or two; waiting at most
// this long for the first output after a key lets the frame show it.
constexpr auto echo_wait = std::chrono::milliseconds(2);
constexpr auto echo_poll = std::chrono::microseconds(100);

void wait_for_echo(const PtyLink& link) {
  const auto* local = std::get_if<LocalPty>(&link);
  if (!local || !local->session) return;
  auto until = std::chrono::steady_clock::now() + echo_wait;
  while (local->session->queued_bytes() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(echo_poll);
}

// One glyph to draw this frame.
struct GlyphDraw {
  ImVec2 min;
  ImVec2 max;
  AtlasGlyph glyph;
  ImU32 color;
};

// The glyph of one cell at a place, with its colour; nothing for blanks.
void add_cell_glyph(GlyphAtlas& atlas, const vt::Terminal& terminal, int model_row, int col, const vt::Cell& cell,
                    ImVec2 at, float cell_w, float cell_h, ImU32 color, std::vector<GlyphDraw>& out) {
  if (cell.wide_spacer() || cell.leading_wide_spacer()) return;
  std::span<const char32_t> marks;
  if (cell.has_combining()) marks = terminal.combining(model_row, col);
  if (cell.empty_char() && marks.empty()) return;
  int columns = cell.wide() ? 2 : 1;
  AtlasGlyph glyph = atlas.glyph(cell.ch, marks, columns);
  if (glyph.empty) return;
  // Colour pictures keep their own colours; only the opacity follows the cell.
  if (glyph.color) color = (color & 0xFF000000u) | 0x00FFFFFFu;
  out.push_back({at, ImVec2(at.x + cell_w * columns, at.y + cell_h), glyph, color});
}

void draw_glyphs(ImDrawList* painter, GlyphAtlas& atlas, const std::vector<GlyphDraw>& glyphs) {
  if (glyphs.empty()) return;
  painter->PushTextureID(static_cast<ImTextureID>(glyph_texture(atlas)));
  painter->PrimReserve(static_cast<int>(glyphs.size()) * 6, static_cast<int>(glyphs.size()) * 4);
  for (const GlyphDraw& g : glyphs)
    painter->PrimRectUV(g.min, g.max, ImVec2(g.glyph.u0, g.glyph.v0), ImVec2(g.glyph.u1, g.glyph.v1), g.color);
  painter->PopTextureID();
}

// What the view remembers of a gesture, kept in the toolkit's storage
// under keys derived from the region's id.
SelectionGesture load_gesture(ImGuiStorage& storage, ImGuiID id) {
  SelectionGesture g;
  g.pressed = storage.GetBool(id + 1, false);
  g.dragging = storage.GetBool(id + 2, false);
  g.clicks = storage.GetInt(id + 3, 0);
  g.press_x = storage.GetFloat(id + 4, 0.0f);
  g.press_y = storage.GetFloat(id + 5, 0.0f);
  g.x = storage.GetFloat(id + 6, 0.0f);
  g.y = storage.GetFloat(id + 7, 0.0f);
  g.last_press_time = storage.GetFloat(id + 8, -1000.0f);
  return g;
}

void store_gesture(ImGuiStorage& storage, ImGuiID id, const SelectionGesture& g) {
  storage.SetBool(id + 1, g.pressed);
  storage.SetBool(id + 2, g.dragging);
  storage.SetInt(id + 3, g.clicks);
  storage.SetFloat(id + 4, g.press_x);
  storage.SetFloat(id + 5, g.press_y);
  storage.SetFloat(id + 6, g.x);
  storage.SetFloat(id + 7, g.y);
  storage.SetFloat(id + 8, static_cast<float>(g.last_press_time));
}

const char* console_state_word(std::uint8_t state) {
  switch (state) {
    case 0: return "ok";
    case 1: return "rebooted";
    case 2: return "device offline";
    case 3: return "paused";
    case 4: return "busy";
    case 5: return "refused";
    case 6: return "ended";
    default: return "unknown";
  }
}

}  // namespace

std::string console_status_line(const ConsoleStatus& status, const std::string& name, int fit) {
  std::string line = fmt::format("⌁ {} · {}", name.empty() ? "machine" : name, console_state_word(status.state));
  if (status.detail) {
    std::string_view detail = *status.detail;
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.front()))) detail.remove_prefix(1);
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.remove_suffix(1);
    if (!detail.empty()) line += fmt::format(" — {}", detail);
  }
  // Count characters (not bytes) and cut at a character boundary.
  std::vector<size_t> starts;
  for (size_t i = 0; i < line.size(); ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (static_cast<int>(starts.size()) > fit) {
    int keep = std::max(0, fit - 1);
    line = line.substr(0, keep < static_cast<int>(starts.size()) ? starts[static_cast<size_t>(keep)] : line.size()) + "…";
  }
  return line;
}

GridSize grid_for_area(float width, float height, float cell_width, float cell_height, bool console) {
  float w = width - 2 * grid_margin;
  float h = height - 2 * grid_margin - (console ? cell_height : 0.0f);
  w = std::max(w, cell_width);
  h = std::max(h, cell_height);
  int cols = std::max(min_cols, static_cast<int>(std::floor(w / cell_width)));
  int rows = std::max(min_rows, static_cast<int>(std::floor(h / cell_height)));
  return GridSize{static_cast<std::uint16_t>(std::min(cols, 0xFFFF)), static_cast<std::uint16_t>(std::min(rows, 0xFFFF))};
}

CellHit cell_at(float x, float y, float origin_x, float origin_y, float cell_width, float cell_height, GridSize grid) {
  float fx = (x - origin_x) / cell_width;
  float fy = (y - origin_y) / cell_height;
  int col = static_cast<int>(std::floor(fx));
  int row = static_cast<int>(std::floor(fy));
  CellHit hit;
  hit.right_half = fx - std::floor(fx) >= 0.5f;
  hit.col = std::clamp(col, 0, std::max(0, grid.cols - 1));
  hit.row = std::clamp(row, 0, std::max(0, grid.rows - 1));
  // Past the right edge counts as the right half of the last cell, past the
  // left edge as the left half of the first.
  if (col >= grid.cols) hit.right_half = true;
  if (col < 0) hit.right_half = false;
  return hit;
}

bool select_with_pointer(vt::Terminal& terminal, SelectionGesture& gesture, const FrameInput& input,
                         const GridGeometry& geometry, std::optional<Rect> press_area, double now) {
  auto hit_at = [&](float x, float y) {
    return cell_at(x, y, geometry.origin_x, geometry.origin_y, geometry.cell_width, geometry.cell_height, geometry.grid);
  };
  auto point_of = [&](const CellHit& hit) { return vt::Point{hit.row - terminal.display_offset(), hit.col}; };
  auto side_of = [](const CellHit& hit) { return hit.right_half ? vt::Side::Right : vt::Side::Left; };
  auto follow = [&] {
    if (!gesture.dragging && gesture.clicks < 2) return;
    CellHit hit = hit_at(gesture.x, gesture.y);
    terminal.select_update(point_of(hit), side_of(hit));
  };
  for (const InputEvent& event : input.events) {
    if (const auto* moved = std::get_if<PointerMovedEvent>(&event)) {
      gesture.x = moved->x;
      gesture.y = moved->y;
      if (!gesture.pressed) continue;
      if (!gesture.dragging && std::hypot(gesture.x - gesture.press_x, gesture.y - gesture.press_y) >= drag_threshold) {
        gesture.dragging = true;
        if (gesture.clicks < 2) {
          CellHit start = hit_at(gesture.press_x, gesture.press_y);
          terminal.select_start(vt::SelectionKind::Character, point_of(start), side_of(start));
        }
      }
      follow();
      continue;
    }
    const auto* button = std::get_if<PointerButtonEvent>(&event);
    if (!button || button->button != PointerButton::Primary) continue;
    gesture.x = button->x;
    gesture.y = button->y;
    if (button->pressed) {
      if (!press_area || button->x < press_area->x || button->y < press_area->y ||
          button->x >= press_area->x + press_area->width || button->y >= press_area->y + press_area->height)
        continue;
      // A press soon after the last one, near it, counts on: double and
      // triple clicks.
      bool again = now - gesture.last_press_time <= multi_click_seconds &&
                   std::hypot(button->x - gesture.press_x, button->y - gesture.press_y) <= multi_click_distance;
      gesture.clicks = again ? std::min(gesture.clicks + 1, 3) : 1;
      gesture.last_press_time = now;
      gesture.pressed = true;
      gesture.dragging = false;
      gesture.press_x = button->x;
      gesture.press_y = button->y;
      CellHit hit = hit_at(button->x, button->y);
      if (gesture.clicks == 2) terminal.select_start(vt::SelectionKind::Word, point_of(hit), side_of(hit));
      else if (gesture.clicks == 3) terminal.select_start(vt::SelectionKind::Line, point_of(hit), side_of(hit));
    } else if (gesture.pressed) {
      follow();
      if (gesture.clicks < 2 && !gesture.dragging) terminal.select_clear();
      gesture.pressed = false;
      gesture.dragging = false;
    }
  }
  // Held past the grid's top or bottom edge: the view scrolls along, a few
  // rows a frame, and wants the next frame soon.
  if (!gesture.pressed || !gesture.dragging) return false;
  float top = geometry.origin_y, bottom = geometry.origin_y + geometry.grid.rows * geometry.cell_height;
  int scroll = 0;
  if (gesture.y < top)
    scroll = std::min(drag_scroll_max_rows, static_cast<int>(std::ceil((top - gesture.y) / geometry.cell_height)));
  else if (gesture.y > bottom)
    scroll = -std::min(drag_scroll_max_rows, static_cast<int>(std::ceil((gesture.y - bottom) / geometry.cell_height)));
  if (scroll == 0) return false;
  terminal.scroll_display(scroll);
  follow();
  return true;
}

TerminalViewResponse terminal_view(Tab& tab, Frame& frame, const Rect& area, bool focused) {
  TerminalViewResponse response;
  ShellSession* shell = tab.shell();
  if (!shell) return response;
  ThemeHandle theme = current_theme();
  vt::Terminal& terminal = shell->terminal;
  GlyphAtlas& atlas = terminal_glyph_atlas(tab.font_size, frame.viewport.pixels_per_point);
  bool console = tab.is_console();

  // F1: cell metrics at the tab's text size.
  float cell_w = atlas.cell_width();
  float cell_h = atlas.cell_height();
  shell->cell_metrics = std::pair{cell_w, cell_h};

  // I: the keyboard, only with the focus. Taken before the output is
  // pumped and drawn, so that the echo of what is typed can show in this
  // frame rather than the next.
  ClipboardWriter clipboard = [](std::string_view text) { ImGui::SetClipboardText(std::string(text).c_str()); };
  if (focused) {
    std::vector<TerminalInput> inputs = terminal_inputs_from(frame.input, terminal.modes().app_cursor);
    bool writes = std::any_of(inputs.begin(), inputs.end(), [&](const TerminalInput& in) {
      if (in.kind == TerminalInput::Kind::Copy) return false;
      if (in.kind == TerminalInput::Kind::CopyOrInterrupt) return !terminal.has_selection() || terminal.selection_text().empty();
      return true;
    });
    if (writes) terminal.scroll_to_bottom();
    for (const TerminalInput& in : inputs) apply_terminal_input(tab, clipboard, in);
    if (writes) wait_for_echo(shell->link);
  }

  // F2, F3 with the order of B: earlier output is laid out at the tile's
  // real width before live output arrives.
  GridSize grid = grid_for_area(area.width, area.height, cell_w, cell_h, console);
  auto size_grid = [&] {
    if (grid != tab.grid) resize_tab_grid(tab, grid);
    float ppp = frame.viewport.pixels_per_point;
    terminal.set_cell_pixel_size(static_cast<int>(std::lround(cell_w * ppp)), static_cast<int>(std::lround(cell_h * ppp)));
  };
  if (shell->restored_output) {
    size_grid();
    put_back_restored_output(tab);
    pump_terminal_output(tab);
  } else {
    pump_terminal_output(tab);
    size_grid();
  }
  grid = tab.grid.cols > 0 ? tab.grid : grid;
  int rows = std::min<int>(grid.rows, terminal.rows());
  int cols = std::min<int>(grid.cols, terminal.cols());

  // F4: one interactive region over the whole area, filled with the
  // palette background.
  const TerminalPalette& palette = shell->palette;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImVec2 area_min(std::round(area.x), std::round(area.y));
  ImVec2 area_max(area_min.x + area.width, area_min.y + area.height);
  ImGui::PushID(static_cast<int>(tab.id));
  ImGui::SetCursorScreenPos(area_min);
  ImGui::InvisibleButton("##terminal", ImVec2(std::max(area.width, 1.0f), std::max(area.height, 1.0f)),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  ImGuiID region_id = ImGui::GetID("##terminal");
  response.hovered = ImGui::IsItemHovered();
  painter->PushClipRect(area_min, area_max, true);
  painter->AddRectFilled(area_min, area_max, packed(palette[kPaletteBackground]));
  ImVec2 origin(area_min.x + grid_margin, area_min.y + grid_margin + (console ? cell_h : 0.0f));

  // F5: a console's status line.
  std::optional<ConsoleStatus> status;
  if (console) {
    const auto& link = std::get<ConsoleLink>(shell->link);
    status = link.backend->status();
    int fit = static_cast<int>((area.width - 2 * grid_margin) / cell_w);
    std::string line = console_status_line(*status, link.backend->name(), fit);
    Color color = status->state == 0 ? theme->fg_muted : theme->amber;
    painter->AddText(font_for(TextStyle::Monospace), tab.font_size, ImVec2(origin.x, area_min.y + grid_margin),
                     packed(color), line.c_str());
  }

  int offset = terminal.display_offset();
  Color background = palette[kPaletteBackground];
  Color selection = palette[kPaletteSelection];
  bool any_selection = terminal.has_selection();

  // F6: background runs, one rectangle per run of equal colour.
  for (int r = 0; r < rows; ++r) {
    int model_row = r - offset;
    std::span<const vt::Cell> cells = terminal.row(model_row);
    int n = std::min<int>(cols, static_cast<int>(cells.size()));
    int run_start = 0;
    Color run_color = background;
    auto flush = [&](int end) {
      if (end > run_start && run_color != background) {
        float y = origin.y + r * cell_h;
        painter->AddRectFilled(ImVec2(origin.x + run_start * cell_w, y), ImVec2(origin.x + end * cell_w, y + cell_h),
                               packed(run_color));
      }
    };
    for (int c = 0; c < n; ++c) {
      Color color = any_selection && terminal.is_selected(model_row, c) ? selection : cell_colors(tab, cells[static_cast<size_t>(c)]).second;
      if (c == 0) {
        run_color = color;
        continue;
      }
      if (color != run_color) {
        flush(c);
        run_start = c;
        run_color = color;
      }
    }
    flush(n);
  }

  // F7: text, glyph by glyph. Collected first: a glyph added this frame may
  // empty a full atlas, and then the whole screen is collected again.
  std::vector<GlyphDraw> glyphs;
  for (int attempt = 0; attempt < 2; ++attempt) {
    glyphs.clear();
    std::uint64_t generation = atlas.generation();
    for (int r = 0; r < rows; ++r) {
      int model_row = r - offset;
      std::span<const vt::Cell> cells = terminal.row(model_row);
      int n = std::min<int>(cols, static_cast<int>(cells.size()));
      for (int c = 0; c < n; ++c) {
        const vt::Cell& cell = cells[static_cast<size_t>(c)];
        if (cell.empty_char() && !cell.has_combining()) continue;
        ImVec2 at(origin.x + c * cell_w, origin.y + r * cell_h);
        add_cell_glyph(atlas, terminal, model_row, c, cell, at, cell_w, cell_h, packed(cell_colors(tab, cell).first),
                       glyphs);
      }
    }
    if (atlas.generation() == generation) break;
  }
  draw_glyphs(painter, atlas, glyphs);

  // F8: the cursor, when shown and on a visible row.
  vt::CursorState cursor = terminal.cursor();
  int cursor_row = cursor.row + offset;
  if (cursor.visible && cursor_row >= 0 && cursor_row < rows && cursor.col < cols) {
    const vt::Cell& under = terminal.cell(cursor.row, cursor.col);
    int width = under.wide() ? 2 : 1;
    ImVec2 at(origin.x + cursor.col * cell_w, origin.y + cursor_row * cell_h);
    ImVec2 end(at.x + cell_w * width, at.y + cell_h);
    Color cursor_color = palette[kPaletteCursor];
    if (focused) {
      painter->AddRectFilled(at, end, packed(cursor_color));
      std::vector<GlyphDraw> one;
      add_cell_glyph(atlas, terminal, cursor.row, cursor.col, under, at, cell_w, cell_h, packed(background), one);
      draw_glyphs(painter, atlas, one);
    } else {
      painter->AddRect(at, end, packed(cursor_color), 0.0f, 0, 1.0f);
    }
  }

  // F9: the focus outline.
  if (focused)
    painter->AddRect(area_min, area_max, packed(dimmed(theme->neon, focus_outline_brightness)), 0.0f, 0, 1.0f);

  // F10: a console's picture, at the largest whole scale that fits.
  if (shell->pictures) {
    PictureChannel& pictures = *shell->pictures;
    if (status && status->state == 1) {
      pictures.picture.reset();
      pictures.texture.reset();
      pictures.last_frame.reset();
    }
    if (pictures.picture && pictures.picture->width > 0 && pictures.picture->height > 0) {
      if (!pictures.texture) pictures.texture = upload_picture(*pictures.picture);
      float pw = static_cast<float>(pictures.picture->width), ph = static_cast<float>(pictures.picture->height);
      float room_w = area_max.x - origin.x, room_h = area_max.y - origin.y;
      float scale = std::max(1.0f, std::floor(std::min(room_w / pw, room_h / ph)));
      ImVec2 end(origin.x + pw * scale, origin.y + ph * scale);
      painter->AddRectFilled(origin, end, IM_COL32(0, 0, 0, 255));
      painter->AddImage(static_cast<ImTextureID>(pictures.texture.get()), origin, end);
      painter->AddRect(origin, end, packed(theme->border_idle), 0.0f, 0, 1.0f);
    }
  }

  // F11: where the view is in the history, and the way back to live output.
  bool jump_to_live = false;
  if (offset > 0 && area.width >= 12.0f && area.height >= 24.0f) {
    float track_x0 = area_max.x - 4.0f, track_x1 = area_max.x - 1.0f;
    float track_y0 = area_min.y + 2.0f, track_y1 = area_max.y - 2.0f;
    float track_h = track_y1 - track_y0;
    painter->AddRectFilled(ImVec2(track_x0, track_y0), ImVec2(track_x1, track_y1),
                           packed(dimmed(theme->fg_muted, scroll_track_brightness)));
    float total = static_cast<float>(terminal.history_size() + terminal.rows());
    float visible_share = total > 0 ? static_cast<float>(terminal.rows()) / total : 1.0f;
    float thumb_h = std::max({visible_share * track_h, 0.02f * track_h, 8.0f});
    thumb_h = std::min(thumb_h, track_h);
    float history = static_cast<float>(std::max(1, terminal.history_size()));
    float from_bottom = std::clamp(static_cast<float>(offset) / history, 0.0f, 1.0f);
    float thumb_y1 = track_y1 - from_bottom * (track_h - thumb_h);
    painter->AddRectFilled(ImVec2(track_x0, thumb_y1 - thumb_h), ImVec2(track_x1, thumb_y1), packed(theme->fg_muted));

    float label_size = std::clamp(tab.font_size * 0.72f, 8.0f, 13.0f);
    ImFont* font = font_for(TextStyle::Small);
    const char* label = "▼ live";
    ImVec2 label_extent = font->CalcTextSizeA(label_size, FLT_MAX, 0.0f, label);
    ImVec2 label_at(area_max.x - label_extent.x - 10.0f, area_max.y - label_extent.y - 6.0f);
    painter->AddText(font, label_size, label_at, packed(theme->neon), label);
    ImVec2 label_end(label_at.x + label_extent.x, label_at.y + label_extent.y);
    if (ImGui::IsMouseHoveringRect(label_at, label_end)) {
      ImGui::SetTooltip("jump back to the live output");
      if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) jump_to_live = true;
    }
  }
  painter->PopClipRect();

  // G: selection with the primary button. The pointer's places come from
  // the frame's own events: while a button is held the toolkit's pointer
  // position is not refreshed on every windowing system.
  ImGuiIO& io = ImGui::GetIO();
  ImGuiStorage* storage = ImGui::GetStateStorage();
  SelectionGesture gesture = load_gesture(*storage, region_id);
  GridGeometry geometry{origin.x, origin.y, cell_w, cell_h, GridSize{static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)}};
  bool accept_press = response.hovered && !jump_to_live && !ImGui::IsPopupOpen("##terminal-menu");
  for (const InputEvent& event : frame.input.events) {
    if (const auto* button = std::get_if<PointerButtonEvent>(&event);
        button && button->button == PointerButton::Primary && button->pressed && accept_press &&
        button->x >= area_min.x && button->x < area_max.x && button->y >= area_min.y && button->y < area_max.y)
      response.clicked = true;
  }
  if (select_with_pointer(terminal, gesture, frame.input, geometry, accept_press ? std::optional<Rect>(area) : std::nullopt,
                          ImGui::GetTime()))
    frame.request_repaint_after(drag_scroll_interval);
  store_gesture(*storage, region_id, gesture);
  if (jump_to_live) terminal.scroll_to_bottom();

  // H: the wheel scrolls the history; nothing is reported to the program.
  if (response.hovered && std::abs(io.MouseWheel * wheel_notch_points) > 0.5f) {
    int rows_by = static_cast<int>(std::lround(io.MouseWheel * wheel_notch_points / cell_h));
    if (rows_by != 0) terminal.scroll_display(rows_by);
  }

  // J: the right-click menu.
  if (response.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup("##terminal-menu");
  TerminalMenuRequests requests;
  if (ImGui::BeginPopup("##terminal-menu")) {
    terminal_context_menu(terminal.has_selection(), requests);
    ImGui::EndPopup();
  }
  if (requests.copy) {
    apply_terminal_input(tab, clipboard, TerminalInput::copy());
  } else if (requests.paste) {
    const char* text = ImGui::GetClipboardText();
    if (!text) {
      logger.warn("clipboard read failed: {}", "no clipboard text");
    } else if (*text) {
      terminal.scroll_to_bottom();
      apply_terminal_input(tab, clipboard, TerminalInput::paste(text));
    }
  } else if (requests.select_all) {
    terminal.select_start(vt::SelectionKind::Line, vt::Point{-terminal.history_size(), 0}, vt::Side::Left);
    terminal.select_update(vt::Point{terminal.rows() - 1, terminal.cols() - 1}, vt::Side::Right);
  }
  ImGui::PopID();
  return response;
}

}  // namespace tolvane::app
