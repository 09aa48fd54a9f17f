// Inline markdown and code blocks on the toolkit. A line's runs are split
// into words so that the row wraps between words, as one label per run
// would wrap inside a flowing row.
#include "app/kit/markdown_view.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "base/markdown.hpp"
#include "config/theme.hpp"
#include "hub/browser.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>

namespace tolvane::app {
namespace {

// Draws markdown pieces by painting straight onto the window's draw list and then reserving the
// painted area with a Dummy, since such painting does not move ImGui's cursor. markdown_inline is
// the core: it tokenizes a line into runs, picks a font for each and places their words, wrapping
// by hand. Quote and list lines go through row_with_lead, which paints a marker and starts
// markdown_inline to its right. Code blocks and code lines skip the tokenizer and never wrap.
ImFont* run_font(InlineRun::Kind kind) {
  ImFont* font = nullptr;
  switch (kind) {
    case InlineRun::Kind::Bold: font = face_font(Face::Bold); break;
    case InlineRun::Kind::Italic: font = face_font(Face::Italic); break;
    case InlineRun::Kind::Code: font = mono_font(); break;
    case InlineRun::Kind::Plain:
    case InlineRun::Kind::Link: font = font_for(TextStyle::Body); break;
  }
  return font ? font : ImGui::GetFont();
}

// The pieces a run may break between: each word with the spaces after it.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the last space of a group ends a piece, so "a  b " splits into "a  " and "b ". The
    // pieces joined together give back the whole text, and they are views into it, so it must
    // outlive them.
    bool end_of_word = text[i] == ' ' && (i + 1 == text.size() || text[i + 1] != ' ');
    if (end_of_word) {
      words.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

}  // namespace

void markdown_inline(std::string_view line, Color color, float size) {
  std::vector<InlineRun> runs = tokenize_inline(line);
  // A line without runs takes up no height at all; row_with_lead reserves a row itself when its
  // text is empty.
  if (runs.empty()) return;
  ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // At size 16 a row is 20 points high. Body text is then set 2 points down and code, drawn at
  // 15.2, 2.4 points down, which centres both in the row.
  const float row_height = size * 1.25f;
  float x = 0.0f, y = 0.0f;
  // Ids by position, so a link keeps its id from one frame to the next.
  int piece = 0;

  for (const InlineRun& run : runs) {
    ImFont* font = run_font(run.kind);
    const float font_size = run.kind == InlineRun::Kind::Code ? size * 0.95f : size;
    Color ink = color;
    if (run.kind == InlineRun::Kind::Code) ink = theme->cyan;
    if (run.kind == InlineRun::Kind::Link) ink = theme->neon;
    for (std::string_view word : words_of(run.text)) {
      ++piece;
      float w = text_width(font, font_size, word);
      // The width counts the spaces after the word, so with 100 points available and x at 80 a
      // piece 24 wide moves down even if its letters alone would fit. A piece already at the row's
      // start stays there and may run past the edge; wrapping it would only leave an empty row.
      if (x > 0.0f && x + w > width) {
        x = 0.0f;
        y += row_height;
      }
      ImVec2 at(origin.x + x, origin.y + y + (row_height - font_size) * 0.5f);
      if (run.kind == InlineRun::Kind::Code)
        painter->AddRectFilled(ImVec2(at.x - 1.0f, at.y - 1.0f), ImVec2(at.x + w + 1.0f, at.y + font_size + 1.0f),
                               paint(theme->bg_panel), 2.0f);
      painter->AddText(font, font_size, at, paint(ink), word.data(), word.data() + word.size());
      // Each word of a link is its own button with the same url, so a link may wrap, and hovering
      // underlines just the word under the pointer. The width check matters because ImGui asserts
      // on an invisible button of zero width.
      if (run.kind == InlineRun::Kind::Link && w > 0.0f) {
        ImGui::SetCursorScreenPos(at);
        ImGui::PushID(piece);
        if (ImGui::InvisibleButton("##link", ImVec2(w, font_size))) hub::open_in_browser(run.url);
        if (ImGui::IsItemHovered()) {
          ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
          painter->AddLine(ImVec2(at.x, at.y + font_size), ImVec2(at.x + w, at.y + font_size), paint(ink), 1.0f);
          ImGui::SetTooltip("%s", run.url.c_str());
        }
        ImGui::PopID();
      }
      x += w;
    }
  }
  // The link buttons have moved the cursor, so it goes back to the start before the whole
  // paragraph is reserved; y is the top of the last row, hence one more row height.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, y + row_height));
}

void code_block(std::string_view code_text, float size) {
  ThemeHandle theme = current_theme();
  std::string_view code = code_block_text(code_text);
  ImFont* font = mono_font();
  const float font_size = size * 0.95f;
  // Measured without a wrap width, so long lines widen the box, even past the window's content
  // area. Text of 100 by 30 points gives a box of 116 by 42.
  ImVec2 text = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, code.data(), code.data() + code.size());
  constexpr float margin_x = 8.0f, margin_y = 6.0f;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = std::max(text.x + 2.0f * margin_x, 1.0f);
  const ImVec2 max(min.x + width, min.y + text.y + 2.0f * margin_y);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(min, max, paint(theme->bg_panel), 3.0f);
  painter->AddRect(min, max, paint(theme->border_idle), 3.0f, 0, 1.0f);
  painter->AddText(font, font_size, ImVec2(min.x + margin_x, min.y + margin_y), paint(theme->cyan), code.data(),
                   code.data() + code.size());
  ImGui::Dummy(ImVec2(max.x - min.x, max.y - min.y));
  ImGui::Dummy(ImVec2(0.0f, code_block_gap(size)));
}

namespace {

// Draws `text` at the cursor in `font` at `size` and `color`, on the same
// row as what follows; answers its width.
float inline_text(ImFont* font, float size, Color color, std::string_view text) {
  // The cursor is read but not moved; the caller has to reserve the space, as draw_code_line does
  // with its Dummy.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  float w = text_width(font, size, text);
  ImGui::GetWindowDrawList()->AddText(font, size, at, paint(color), text.data(), text.data() + text.size());
  return w;
}

// Puts the runs of `text` after a lead-in `lead` points wide drawn by `draw_lead`.
void row_with_lead(float lead, const std::function<void(ImVec2)>& draw_lead, std::string_view text, Color color,
                   float size) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  draw_lead(origin);
  // markdown_inline takes its origin and its remaining width from this cursor, so wrapped rows
  // line up under the text and not under the marker.
  ImGui::SetCursorScreenPos(ImVec2(origin.x + lead, origin.y));
  if (text.empty()) ImGui::Dummy(ImVec2(1.0f, size * 1.25f));
  else markdown_inline(text, color, size);
}

}  // namespace

void draw_quote_line(std::string_view text, float size) {
  ThemeHandle theme = current_theme();
  ImFont* font = font_for(TextStyle::Body);
  const std::string_view bar = "┃";
  const float bar_width = text_width(font, size, bar);
  row_with_lead(8.0f + bar_width + 4.0f, [&](ImVec2 at) {
    // The drop of an eighth of the size equals the centring offset markdown_inline uses for body
    // text, 2 points at size 16, so bar and text share a line.
    ImGui::GetWindowDrawList()->AddText(font, size, ImVec2(at.x + 8.0f, at.y + size * 0.125f), paint(theme->cyan),
                                        bar.data(), bar.data() + bar.size());
  }, text, theme->fg_muted, size);
}

void draw_list_item(unsigned depth, std::optional<std::uint32_t> number, std::string_view text, float size) {
  ThemeHandle theme = current_theme();
  ImFont* font = font_for(TextStyle::Body);
  const float indent = std::round((static_cast<float>(depth) * 14.0f + 8.0f) * 32.0f) / 32.0f;
  const std::string marker = number ? std::to_string(*number) + "." : std::string("•");
  // The text starts after the marker's own width, so it begins further right after "10." than
  // after "9.".
  const float marker_width = text_width(font, size, marker);
  row_with_lead(indent + marker_width + 4.0f, [&](ImVec2 at) {
    ImGui::GetWindowDrawList()->AddText(font, size, ImVec2(at.x + indent, at.y + size * 0.125f), paint(theme->magenta),
                                        marker.data(), marker.data() + marker.size());
  }, text, theme->fg_bright, size);
}

void draw_code_line(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  ImFont* font = mono_font();
  const float size = ImGui::GetFontSize();
  const float w = inline_text(font, size, current_theme()->cyan, text);
  // A line left empty by the trimming still takes a full row, so blank lines in the code keep
  // their height.
  ImGui::Dummy(ImVec2(std::max(w, 1.0f), size * 1.25f));
}

}  // namespace tolvane::app
