// Spill text from a terminal model. Lines are rendered newest first and only
// until the size cap is passed, so a wide terminal with a long history never
// builds more text than the cap can keep; the result equals rendering every
// chosen row and cutting afterwards.
#include "shell/scrollback_render.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "shell/scrollback.hpp"

#include <vt/utf8.hpp>

namespace tolvane {
namespace {

// Attributes that take part in a cell's style; blink is not kept.
constexpr std::uint16_t kStyleAttrs = vt::kBold | vt::kDim | vt::kItalic | vt::kInverse |
                                      vt::kHidden | vt::kStrike | vt::kUnderlineMask;
// Room reserved per row, enough for plain text in most rows.
constexpr std::size_t kBytesPerRow = 48;

struct Pen {
  vt::Color fg = vt::Color::default_fg();
  vt::Color bg = vt::Color::default_bg();
  std::uint16_t attrs = 0;
  friend bool operator==(const Pen&, const Pen&) = default;
};

Pen pen_of(const vt::Cell& cell) {
  return {cell.fg, cell.bg, static_cast<std::uint16_t>(cell.attrs & kStyleAttrs)};
}

bool is_blank(const vt::Cell& cell) {
  return cell.empty_char() && cell.bg == vt::Color::default_bg() && !cell.inverse() &&
         cell.underline() == vt::UnderlineStyle::None && !cell.strike();
}

// ";" and a number in decimal, without a temporary string: styles change
// often in coloured output and this runs per change.
void push_param(std::string& out, unsigned value) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.push_back(';');
  out.append(digits, end);
}

void push_style(std::string& out, const Pen& pen) {
  out += "\x1b[0";
  const std::uint16_t a = pen.attrs;
  if (a & vt::kBold) out += ";1";
  if (a & vt::kDim) out += ";2";
  if (a & vt::kItalic) out += ";3";
  switch (static_cast<vt::UnderlineStyle>((a & vt::kUnderlineMask) >> vt::kUnderlineShift)) {
    case vt::UnderlineStyle::None: break;
    case vt::UnderlineStyle::Single: out += ";4"; break;
    case vt::UnderlineStyle::Double: out += ";21"; break;
    case vt::UnderlineStyle::Curly: out += ";4:3"; break;
    case vt::UnderlineStyle::Dotted: out += ";4:4"; break;
    case vt::UnderlineStyle::Dashed: out += ";4:5"; break;
  }
  if (a & vt::kInverse) out += ";7";
  if (a & vt::kHidden) out += ";8";
  if (a & vt::kStrike) out += ";9";
  push_sgr_color(out, pen.fg, true);
  push_sgr_color(out, pen.bg, false);
  out += 'm';
}

bool row_has_ink(const vt::Terminal& terminal, int row) {
  for (const vt::Cell& cell : terminal.row(row))
    if (!is_blank(cell)) return true;
  return false;
}

// One logical line: rows `first` .. `last`, every row but the last carrying
// the wrap mark (the last may carry it too when it is the newest row
// chosen). Starts and, unless `last` wraps, ends with the default pen.
std::string render_line(const vt::Terminal& terminal, int first, int last, bool newest) {
  std::string out;
  out.reserve(kBytesPerRow * static_cast<std::size_t>(last - first + 1));
  const Pen plain;
  Pen pen;
  for (int r = first; r <= last; ++r) {
    const auto cells = terminal.row(r);
    const bool wrapped = terminal.row_wrapped(r);
    std::size_t end = cells.size();
    if (!wrapped)
      while (end > 0 && is_blank(cells[end - 1])) --end;
    for (std::size_t c = 0; c < end; ++c) {
      const vt::Cell& cell = cells[c];
      if (cell.wide_spacer() || cell.leading_wide_spacer()) continue;
      const Pen style = pen_of(cell);
      if (style != pen) {
        push_style(out, style);
        pen = style;
      }
      vt::append_utf8(out, cell.ch == 0 ? U' ' : cell.ch);
      if (cell.has_combining())
        for (char32_t mark : terminal.combining(r, static_cast<int>(c))) vt::append_utf8(out, mark);
    }
    if (!wrapped) {
      if (pen != plain) {
        out += "\x1b[0m";
        pen = plain;
      }
      out += "\r\n";
    }
  }
  if (newest && pen != plain) out += "\x1b[0m";
  return out;
}

}  // namespace

void push_sgr_color(std::string& out, const vt::Color& color, bool foreground) {
  if (color.is_named()) {
    const auto n = static_cast<unsigned>(color.name());
    if (n < 8) push_param(out, (foreground ? 30 : 40) + n);
    else if (n < 16) push_param(out, (foreground ? 90 : 100) + (n - 8));
    return;
  }
  push_param(out, foreground ? 38 : 48);
  if (color.is_indexed()) {
    push_param(out, 5);
    push_param(out, color.index());
  } else {
    push_param(out, 2);
    push_param(out, color.r);
    push_param(out, color.g);
    push_param(out, color.b);
  }
}

std::string cap_spill_text(std::string text) {
  if (text.size() <= kSpillTextLimit) return text;
  const std::size_t window = text.size() - kSpillTextLimit;
  const std::size_t cut = text.find("\r\n", window);
  if (cut == std::string::npos) return "\x1b[0m";
  text.replace(0, cut + 2, "\x1b[0m");
  return text;
}

std::string render_scrollback(const vt::Terminal& terminal, std::size_t line_limit) {
  if (line_limit == 0) return {};
  const int oldest = -terminal.history_size();
  int last = terminal.rows() - 1;
  while (last >= oldest && !row_has_ink(terminal, last)) --last;
  if (last < oldest) return {};
  const long long limit = static_cast<long long>(std::min<std::size_t>(line_limit, 1u << 30));
  const int first = static_cast<int>(std::max<long long>(oldest, last - limit + 1));

  // Newest line first; stop once the cap is passed, since the cut keeps
  // only the final kSpillTextLimit bytes.
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (int end = last; end >= first && total <= kSpillTextLimit;) {
    int start = end;
    while (start > first && terminal.row_wrapped(start - 1)) --start;
    lines.push_back(render_line(terminal, start, end, end == last));
    total += lines.back().size();
    end = start - 1;
  }
  std::string text;
  text.reserve(total);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) text += *it;
  return cap_spill_text(std::move(text));
}

}  // namespace tolvane
