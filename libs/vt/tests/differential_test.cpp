// Differential test: recorded output of real programs (tests/corpus/*.vtrec)
// is replayed into our terminal model and into libvterm, and the visible
// screens must agree cell by cell in text, colour and attributes after every
// read of the recording, except where kKnownDifferences says why not.
#include "vt/terminal.hpp"

#include <base/utf8.hpp>
#include <vterm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Where the two models differ on purpose, and how the comparison allows for it.
struct KnownDifference {
  // These three texts are only printed, by known_differences(); changing them does not change what
  // is compared.
  std::string_view feature;
  std::string_view reason;
  std::string_view handling;
};

// The allowances themselves are coded elsewhere: in Libvterm::write() for the input, in
// from_ours() and reduce() for colours and blank cells, and in VisibleScreensAgree for resizes. An
// entry here and its code have to be changed together.
constexpr std::array kKnownDifferences{
    KnownDifference{"OSC split across writes",
                    "libvterm 0.1.4 keeps only the last piece of an OSC string split across writes",
                    "a sequence left open at the end of a read is held back from libvterm until "
                    "its end arrives; our model gets the reads as the pseudo-terminal returned "
                    "them"},
    KnownDifference{"several private modes in one sequence",
                    "libvterm 0.1.4 acts on the first mode of CSI ? a;b h only (htop enables "
                    "mouse reporting with CSI ? 1006;1000 h)",
                    "libvterm gets such a sequence as one sequence per mode"},
    KnownDifference{"reflow on resize",
                    "libvterm cuts rows to the new width and never re-wraps; our model reflows",
                    "comparison stops at a resize and resumes at the next checkpoint; the corpus "
                    "has none between a resize that re-wraps a line and the next clear of the "
                    "screen, so resizes of short lines are compared and reflows are not"},
    KnownDifference{"growing the screen's height",
                    "libvterm adds blank rows below; our model may bring back rows from the history",
                    "as for reflow: no checkpoint until the screen is cleared"},
    KnownDifference{"the sixteen named colours",
                    "libvterm stores SGR 30-37/90-97 as indexes 0-15, like SGR 38;5;0-15; our model "
                    "keeps them apart",
                    "a named colour n compares equal to index n"},
    KnownDifference{"dim (SGR 2)", "libvterm 0.1.4 has no dim attribute", "dim is not compared"},
    KnownDifference{"hidden (SGR 8)", "libvterm 0.1.4 does not expose it per cell",
                    "hidden is not compared; the text under it is"},
    KnownDifference{"underline styles",
                    "libvterm knows single, double and curly only; our model also dotted and dashed",
                    "underline is compared as on or off"},
    KnownDifference{"attributes of blank cells",
                    "libvterm keeps the pen's foreground, underline and other attributes on "
                    "erased cells; our model keeps only the background colour there",
                    "a blank cell compares only its visible background (the foreground when "
                    "inverse)"},
    KnownDifference{"the right half of a wide character",
                    "libvterm reports default colours there whatever the character's colours",
                    "it draws nothing of its own: only its being the right half is compared"},
    KnownDifference{"history, replies and the other modes",
                    "libvterm hands them to callbacks this test does not keep, or keeps them "
                    "private",
                    "compared: the visible screen, the cursor's position and visibility, the "
                    "alternate screen, mouse reporting and the title"},
};

// ---------------------------------------------------------------- recordings

struct Step {
  enum class Kind { Data, Resize, Checkpoint };
  // Decides which of the fields below carry meaning; a checkpoint uses none of them.
  Kind kind;
  std::string data;  // Data
  int rows = 0;      // Resize
  int cols = 0;
};

// The size is the one both terminals are created with; later sizes come as Resize steps. The steps
// keep the order of the recording, which a replay must follow.
struct Recording {
  int rows = 0;
  int cols = 0;
  std::vector<Step> steps;
};

// The environment variable names the root of the source tree and takes precedence. Without it the
// corpus is looked for beside this source file, which works only while the path the compiler saw
// can still be reached from the working directory.
std::filesystem::path corpus_dir() {
  if (const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR")) {
    return std::filesystem::path(root) / "libs/vt/tests/corpus";
  }
  return std::filesystem::path(__FILE__).parent_path() / "corpus";
}

// The .vtrec format: a header line "vtrec 1 <rows> <cols>", then records
// "d <n>\n" followed by n bytes of output, "r <rows> <cols>\n" for a resize
// and "c\n" for a checkpoint (a settled screen).
bool load(const std::filesystem::path& path, Recording& out, std::string& error) {
  // Binary mode, since the byte counts in the records must match what is read, with no translation
  // of line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path.string();
    return false;
  }
  std::string line;
  std::getline(in, line);
  std::istringstream header(line);
  std::string magic;
  int version = 0;
  header >> magic >> version >> out.rows >> out.cols;
  // Fields missing from the header leave the sizes at 0, so a short or empty first line is refused
  // here as well.
  if (magic != "vtrec" || version != 1 || out.rows <= 0 || out.cols <= 0) {
    error = "bad header in " + path.string();
    return false;
  }
  // Each turn starts at a record line. The bytes of a data record are followed directly by the
  // next record: an extra newline between them would be read as an empty line and refused as an
  // unknown record.
  while (std::getline(in, line)) {
    std::istringstream record(line);
    // Stays 0 when the line is empty, which matches no record kind.
    char kind = 0;
    record >> kind;
    Step step{};
    if (kind == 'd') {
      std::size_t size = 0;
      record >> size;
      step.kind = Step::Kind::Data;
      step.data.resize(size);
      // The payload may hold newlines and zero bytes, so it is read by count and not by line. A
      // file that ends early sets the stream's fail state, and the load stops with an error.
      if (!in.read(step.data.data(), static_cast<std::streamsize>(size))) {
        error = "truncated data record in " + path.string();
        return false;
      }
    } else if (kind == 'r') {
      step.kind = Step::Kind::Resize;
      record >> step.rows >> step.cols;
    } else if (kind == 'c') {
      step.kind = Step::Kind::Checkpoint;
    } else {
      error = "unknown record '" + line + "' in " + path.string();
      return false;
    }
    // Steps read before an error stay in the result, so a caller has to look at the return value.
    out.steps.push_back(std::move(step));
  }
  return true;
}

// ---------------------------------------------------------- the shared view

// A colour as both models can express it.
struct Colour {
  // Other stands for a named theme colour with no index. The libvterm side never produces it, so
  // such a colour in a cell that shows text is reported as a difference.
  enum class Kind : std::uint8_t { Default, Indexed, Rgb, Other };
  Kind kind = Kind::Default;
  // Takes part in the comparison for every kind, so default colours must leave it at 0, as an
  // empty initializer does.
  std::uint32_t value = 0;  // index, or 0xRRGGBB
  friend bool operator==(const Colour&, const Colour&) = default;
};

// Only attributes that both models can report per cell have a bit here; dim and hidden have none
// and so drop out of the comparison.
enum ShownAttr : std::uint8_t {
  kShownBold = 1 << 0,
  kShownItalic = 1 << 1,
  kShownUnderline = 1 << 2,
  kShownBlink = 1 << 3,
  kShownInverse = 1 << 4,
  kShownStrike = 1 << 5,
};

// One visible cell, already reduced to what is compared (kKnownDifferences).
struct Shown {
  std::u32string text;  // base character and combining marks; "" when blank
  bool spacer = false;  // right half of a wide character
  Colour fg;            // meaningless on blank cells (set to default)
  Colour bg;            // on blank cells: the visible background
  std::uint8_t attrs = 0;
  // Plain memberwise equality is enough because both sides pass their cells through reduce()
  // first, which resets the fields that must not count.
  friend bool operator==(const Shown&, const Shown&) = default;
};

// The order matters: screen_of() casts the mouse mode of our model straight to this type, so the
// values of the two enumerations must correspond one to one.
enum class Mouse : std::uint8_t { None, Click, Drag, Motion };

// A snapshot of one model in a form common to both, so that compare() needs to know nothing of
// either. Cells are stored row by row.
struct Screen {
  int rows = 0;
  int cols = 0;
  std::vector<Shown> cells;
  int cursor_row = 0;
  int cursor_col = 0;
  bool cursor_visible = true;
  bool alt_screen = false;
  Mouse mouse = Mouse::None;
  std::string title;
  // No bounds check: the caller keeps r and c within the snapshot. With 80 columns, row 2 column 5
  // is cell 165.
  const Shown& at(int r, int c) const { return cells[static_cast<std::size_t>(r * cols + c)]; }
};

// Blank cells keep only what shows: the background, or the foreground under
// inverse video. The right half of a wide character shows nothing of its own.
Shown reduce(Shown s) {
  // Everything but the flag returns to its default, so colours and attributes on a right half
  // cannot cause a difference.
  if (s.spacer) return Shown{.spacer = true};
  // An erased cell and a typed space look the same on the screen, so both become the empty text.
  if (s.text.empty() || s.text == U" ") {
    s.text.clear();
    // Has to come before the foreground is reset. An inverse blank with foreground index 1 shows
    // as a block of that colour, so it ends up with background index 1 and no attributes.
    if (s.attrs & kShownInverse) s.bg = s.fg;
    s.fg = Colour{};
    s.attrs = 0;
  }
  return s;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) base::append_utf8(out, c);
  return out;
}

std::string describe(const Colour& c) {
  // The longest text is "theme colour " with a ten-digit number, 23 characters and the terminating
  // zero, so it fits.
  char buf[32];
  switch (c.kind) {
    case Colour::Kind::Default: return "default";
    case Colour::Kind::Indexed: std::snprintf(buf, sizeof buf, "index %u", c.value); return buf;
    case Colour::Kind::Rgb: std::snprintf(buf, sizeof buf, "#%06x", c.value); return buf;
    case Colour::Kind::Other: std::snprintf(buf, sizeof buf, "theme colour %u", c.value); return buf;
  }
  return "?";
}

std::string describe(const Shown& s) {
  // A blank cell prints as a pair of quotes with nothing between them, since reduce() has cleared
  // its text.
  std::string out = s.spacer ? "(spacer)" : "'" + to_utf8(s.text) + "'";
  out += " fg " + describe(s.fg) + " bg " + describe(s.bg);
  static constexpr std::array<std::pair<std::uint8_t, const char*>, 6> names{{
      {kShownBold, "bold"}, {kShownItalic, "italic"}, {kShownUnderline, "underline"},
      {kShownBlink, "blink"}, {kShownInverse, "inverse"}, {kShownStrike, "strike"}}};
  for (auto [bit, name] : names) {
    if (s.attrs & bit) out += std::string(" ") + name;
  }
  return out;
}

std::string render_text(const Screen& s) {
  std::string out;
  for (int r = 0; r < s.rows; ++r) {
    std::u32string line;
    for (int c = 0; c < s.cols; ++c) {
      const Shown& cell = s.at(r, c);
      // The wide character before it already fills two columns when printed in a fixed-width font,
      // so a space here would push the rest of the row out of line.
      if (cell.spacer) continue;
      // Blank cells have empty text and must still take up a column.
      line += cell.text.empty() ? std::u32string(U" ") : cell.text;
    }
    out += "  |" + to_utf8(line) + "|\n";
  }
  return out;
}

// ------------------------------------------------------------- our model

Colour from_ours(vt::Color c) {
  switch (c.kind) {
    case vt::Color::Kind::Named:
      // For named colours c.r holds the number of the name. The first sixteen become plain
      // indexes, so SGR 31 and SGR 38;5;1 both give index 1, as they do in libvterm.
      if (c.r < 16) return {Colour::Kind::Indexed, c.r};
      // The named default colours map to Default, the same value that Libvterm::colour() gives for
      // a cell without a colour of its own.
      if (c.name() == vt::NamedColor::Foreground || c.name() == vt::NamedColor::Background) return {};
      return {Colour::Kind::Other, c.r};  // a theme colour no sequence should leave in a cell
    case vt::Color::Kind::Indexed: return {Colour::Kind::Indexed, c.r};
    case vt::Color::Kind::Rgb:
      // Packed as 0xRRGGBB: red 0x12, green 0x34 and blue 0x56 give 0x123456.
      return {Colour::Kind::Rgb, (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b};
  }
  return {};
}

// Reads the model through its public interface, from row 0 down, so history rows are left out.
Screen screen_of(const vt::Terminal& t) {
  Screen s;
  s.rows = t.rows();
  s.cols = t.cols();
  s.cells.reserve(static_cast<std::size_t>(s.rows * s.cols));
  for (int r = 0; r < s.rows; ++r) {
    for (int c = 0; c < s.cols; ++c) {
      const vt::Cell& cell = t.cell(r, c);
      Shown shown;
      shown.spacer = cell.wide_spacer();
      // A leading wide spacer holds no character of its own and is compared as a blank cell.
      if (!shown.spacer && !cell.leading_wide_spacer() && cell.ch != 0) {
        shown.text += cell.ch;
        for (char32_t mark : t.combining(r, c)) shown.text += mark;
      }
      shown.fg = from_ours(cell.fg);
      shown.bg = from_ours(cell.bg);
      if (cell.bold()) shown.attrs |= kShownBold;
      if (cell.italic()) shown.attrs |= kShownItalic;
      // Any underline style sets the one bit, since the styles are not compared.
      if (cell.underline() != vt::UnderlineStyle::None) shown.attrs |= kShownUnderline;
      if (cell.blink()) shown.attrs |= kShownBlink;
      if (cell.inverse()) shown.attrs |= kShownInverse;
      if (cell.strike()) shown.attrs |= kShownStrike;
      s.cells.push_back(reduce(shown));
    }
  }
  const vt::CursorState cursor = t.cursor();
  s.cursor_row = cursor.row;
  s.cursor_col = cursor.col;
  s.cursor_visible = cursor.visible;
  s.alt_screen = t.modes().alt_screen;
  // Relies on both enumerations listing the modes in the same order.
  s.mouse = static_cast<Mouse>(t.modes().mouse);
  s.title = t.title();
  return s;
}

// ------------------------------------------------------------- libvterm

class Libvterm {
 public:
  Libvterm(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    // Set before any input, so that bytes above 0x7F are decoded as UTF-8.
    vterm_set_utf8(vt_, 1);
    // Replies (to DA, DSR...) have nowhere to go; without a sink libvterm
    // would complain once its buffer is full.
    vterm_output_set_callback(vt_, [](const char*, size_t, void*) {}, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    // The lambda captures nothing, as a C function pointer requires; the object comes back through
    // the user pointer given at registration.
    callbacks_.settermprop = [](VTermProp prop, VTermValue* value, void* self) {
      return static_cast<Libvterm*>(self)->set_prop(prop, *value);
    };
    // libvterm keeps both pointers and does not copy the table, so callbacks_ is a member and the
    // object must stay at its address.
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    // libvterm keeps no second buffer unless asked to; without this, programs that switch to the
    // alternate screen would draw over the main one.
    vterm_screen_enable_altscreen(screen_, 1);
    // libvterm wants a reset before the screen is first used. It comes after the callbacks are
    // registered, so that properties set by the reset reach set_prop().
    vterm_screen_reset(screen_, 1);
  }
  // Frees the screen and the state too, as they belong to the VTerm.
  ~Libvterm() { vterm_free(vt_); }
  // A copy would free the same VTerm twice, and the callbacks would still point at the first
  // object.
  Libvterm(const Libvterm&) = delete;
  Libvterm& operator=(const Libvterm&) = delete;

  // Works around two faults of libvterm 0.1.4 (see kKnownDifferences): a
  // sequence left open at the end of a write is held back until its end
  // arrives, and private modes set or reset together are handed over one
  // sequence each.
  void write(std::string_view bytes) {
    // New bytes join whatever was held back. If one read ends in "ab ESC [3" and the next starts
    // with "1m", the first call passes on "ab" and the second the whole "ESC [31m".
    held_ += bytes;
    const std::size_t ready = complete_prefix(held_);
    // Builds a separate string from a view into held_, so held_ may be cut only after this line.
    const std::string input = split_private_modes(std::string_view(held_).substr(0, ready));
    vterm_input_write(vt_, input.data(), input.size());
    // What stays is the open sequence, which starts the input of the next call.
    held_.erase(0, ready);
  }

  void resize(int rows, int cols) { vterm_set_size(vt_, rows, cols); }

  // The counterpart of screen_of(): cells are asked from libvterm, while visibility, alternate
  // screen, mouse and title come from what set_prop() last stored.
  Screen screen() const {
    Screen s;
    vterm_get_size(vt_, &s.rows, &s.cols);
    s.cells.reserve(static_cast<std::size_t>(s.rows * s.cols));
    for (int r = 0; r < s.rows; ++r) {
      // Starts afresh on each row, because a wide character never has its halves on two rows.
      bool after_wide = false;
      for (int c = 0; c < s.cols; ++c) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
        Shown shown;
        // The right half is recognised by the width of the cell before it, so the flag is used
        // first and only then updated from this cell.
        shown.spacer = after_wide;
        after_wide = cell.width == 2;
        if (!shown.spacer) {
          // The list ends at a zero, or at the array's end when every place is taken, so both
          // conditions are needed.
          for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
            shown.text += static_cast<char32_t>(cell.chars[i]);
          }
        }
        shown.fg = colour(cell.fg);
        shown.bg = colour(cell.bg);
        if (cell.attrs.bold) shown.attrs |= kShownBold;
        if (cell.attrs.italic) shown.attrs |= kShownItalic;
        if (cell.attrs.underline) shown.attrs |= kShownUnderline;
        if (cell.attrs.blink) shown.attrs |= kShownBlink;
        if (cell.attrs.reverse) shown.attrs |= kShownInverse;
        if (cell.attrs.strike) shown.attrs |= kShownStrike;
        // The same reduction as on our side; a rule added to only one of them would show up as
        // differences.
        s.cells.push_back(reduce(shown));
      }
    }
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    s.cursor_row = pos.row;
    s.cursor_col = pos.col;
    s.cursor_visible = cursor_visible_;
    s.alt_screen = alt_screen_;
    s.mouse = mouse_;
    s.title = title_;
    return s;
  }

 private:
  // The length of `s` without an escape sequence left open at its end.
  static std::size_t complete_prefix(std::string_view s) {
    // Looking at the last escape character is enough, since only the sequence it begins can still
    // be open at the end.
    const std::size_t esc = s.rfind('\x1b');
    if (esc == std::string_view::npos) return s.size();
    // A lone escape character at the end does not yet say which kind of sequence follows, so it is
    // held.
    if (esc + 1 == s.size()) return esc;
    if (s[esc + 1] == ']') return s.find('\a', esc) == std::string_view::npos ? esc : s.size();
    if (s[esc + 1] == '[') {
      for (std::size_t i = esc + 2; i < s.size(); ++i) {
        // A byte from 0x40 to 0x7E ends a CSI sequence. In ESC [31m the digits lie below that
        // range and the m ends it; text after the final byte goes through as well.
        if (s[i] >= 0x40 && s[i] <= 0x7E) return s.size();
      }
      return esc;
    }
    return s.size();
  }

  // CSI ? a;b h becomes CSI ? a h CSI ? b h.
  static std::string split_private_modes(std::string_view s) {
    std::string out;
    std::size_t at = 0;
    while (true) {
      const std::size_t start = s.find("\x1b[?", at);
      if (start == std::string_view::npos) break;
      // Skips the three bytes ESC [ ? to reach the parameters.
      std::size_t end = start + 3;
      while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == ';')) ++end;
      // Only sequences that set or reset modes are split. Others are copied as they are up to the
      // byte that stopped the scan, and the search goes on from there, so it always moves forward.
      if (end == s.size() || (s[end] != 'h' && s[end] != 'l')) {
        out.append(s.substr(at, end - at));
        at = end;
        continue;
      }
      // The text between the previous sequence and this one is passed on unchanged.
      out.append(s.substr(at, start - at));
      std::string_view params = s.substr(start + 3, end - start - 3);
      // Writes one sequence for each parameter, all with the same final letter: ESC [?1006;1000h
      // becomes ESC [?1006h and ESC [?1000h, in that order.
      while (true) {
        const std::size_t semi = params.find(';');
        out += "\x1b[?";
        out.append(params.substr(0, semi));
        out += s[end];
        // No semicolon left means that the parameter just written was the last.
        if (semi == std::string_view::npos) break;
        params.remove_prefix(semi + 1);
      }
      at = end + 1;
    }
    // The rest after the last private sequence, or the whole input when there was none.
    out.append(s.substr(at));
    return out;
  }

  int set_prop(VTermProp prop, const VTermValue& value) {
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE: cursor_visible_ = value.boolean != 0; break;
      case VTERM_PROP_ALTSCREEN: alt_screen_ = value.boolean != 0; break;
      // The text is copied, so title_ does not depend on libvterm's buffer after the callback
      // returns; a null string counts as an empty title.
      case VTERM_PROP_TITLE: title_ = value.string ? value.string : ""; break;
      case VTERM_PROP_MOUSE:
        // Any number but these three means that reporting is off.
        mouse_ = value.number == VTERM_PROP_MOUSE_CLICK ? Mouse::Click
                 : value.number == VTERM_PROP_MOUSE_DRAG ? Mouse::Drag
                 : value.number == VTERM_PROP_MOUSE_MOVE ? Mouse::Motion
                                                         : Mouse::None;
        break;
      default: break;
    }
    // Tells libvterm that the property was accepted; it stores some new values only after a
    // nonzero answer.
    return 1;
  }

  static Colour colour(const VTermColor& c) {
    // Has to come first: libvterm marks a default colour with a flag beside the concrete colour it
    // stands for, so the tests below would otherwise take it for an index or an RGB value.
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return {};
    if (VTERM_COLOR_IS_INDEXED(&c)) return {Colour::Kind::Indexed, c.indexed.idx};
    return {Colour::Kind::Rgb,
            (std::uint32_t{c.rgb.red} << 16) | (std::uint32_t{c.rgb.green} << 8) | c.rgb.blue};
  }

  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
  // The unfinished sequence from the end of the last write; empty between complete ones.
  std::string held_;
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
  Mouse mouse_ = Mouse::None;
  std::string title_;
};

// ------------------------------------------------------------- comparison

// Empty when the screens agree; otherwise the first differences and both
// screens as text.
std::string compare(const Screen& ours, const Screen& theirs) {
  // Returns early because the loops below use one size to index both screens.
  if (ours.rows != theirs.rows || ours.cols != theirs.cols) {
    return "size " + std::to_string(ours.rows) + "x" + std::to_string(ours.cols) + " vs libvterm " +
           std::to_string(theirs.rows) + "x" + std::to_string(theirs.cols);
  }
  std::string report;
  int differences = 0;
  for (int r = 0; r < ours.rows; ++r) {
    for (int c = 0; c < ours.cols; ++c) {
      if (ours.at(r, c) == theirs.at(r, c)) continue;
      // Only the first twelve cells are described, which keeps a shifted screen from flooding the
      // log, but every one is counted for the total.
      if (++differences <= 12) {
        report += "  row " + std::to_string(r) + " col " + std::to_string(c) + ": ours " +
                  describe(ours.at(r, c)) + "; libvterm " + describe(theirs.at(r, c)) + "\n";
      }
    }
  }
  if (ours.cursor_row != theirs.cursor_row || ours.cursor_col != theirs.cursor_col) {
    ++differences;
    report += "  cursor: ours " + std::to_string(ours.cursor_row) + "," +
              std::to_string(ours.cursor_col) + "; libvterm " + std::to_string(theirs.cursor_row) +
              "," + std::to_string(theirs.cursor_col) + "\n";
  }
  // A generic lambda, since it compares flags as well as mouse modes. It names the property
  // without its values, because the mouse mode has no printed form here.
  auto state = [&](const char* what, auto mine, auto libvterm) {
    if (mine == libvterm) return;
    ++differences;
    report += std::string("  ") + what + " differs\n";
  };
  state("cursor visibility", ours.cursor_visible, theirs.cursor_visible);
  state("alternate screen", ours.alt_screen, theirs.alt_screen);
  state("mouse reporting", ours.mouse, theirs.mouse);
  if (ours.title != theirs.title) {
    ++differences;
    report += "  title: ours '" + ours.title + "'; libvterm '" + theirs.title + "'\n";
  }
  // An empty string is the sign of agreement that the test relies on, so the two screens are
  // rendered only when something differs.
  if (differences == 0) return {};
  return std::to_string(differences) + " differences\n" + report + " ours:\n" + render_text(ours) +
         " libvterm:\n" + render_text(theirs);
}

// The table, for failure messages: what was left out on purpose.
std::string known_differences() {
  std::string out = "\nnot compared on purpose:\n";
  for (const KnownDifference& d : kKnownDifferences) {
    out += "  " + std::string(d.feature) + ": " + std::string(d.reason) + " (" +
           std::string(d.handling) + ")\n";
  }
  return out;
}

// Every recording in the corpus; CorpusIsCovered keeps this list complete.
const std::vector<std::string> kRecordings{
    "vim", "vim_scroll", "less", "htop", "git_log", "git_log_oneline", "ls_color", "shell",
};

class Differential : public testing::TestWithParam<std::string> {
 protected:
  Recording recording() {
    Recording rec;
    std::string error;
    // An ASSERT cannot be used in a function that returns a value, so a failed load is recorded
    // and the test goes on with whatever was read.
    EXPECT_TRUE(load(corpus_dir() / (GetParam() + ".vtrec"), rec, error)) << error;
    return rec;
  }
};

// Compared after every read, not only at checkpoints: both models have then
// seen the same bytes, wherever the read split a sequence. A resize that may
// re-wrap lines suspends the comparison until the next checkpoint.
TEST_P(Differential, VisibleScreensAgree) {
  const Recording rec = recording();
  // Stops after a failed load that gave no steps, since a replay of nothing would have no screens
  // to compare.
  ASSERT_FALSE(rec.steps.empty());
  vt::Terminal ours(rec.rows, rec.cols);
  Libvterm theirs(rec.rows, rec.cols);
  // Set by a resize and cleared by the next checkpoint; in between, both models go on receiving
  // the same bytes without being compared.
  bool suspended = false;
  int checkpoint = 0;
  int compared = 0;
  int failures = 0;
  auto check = [&](const char* where) {
    ++compared;
    const std::string diff = compare(screen_of(ours), theirs.screen());
    // Every differing comparison is counted, but only the first three are reported, as one early
    // difference usually repeats on each later read.
    if (diff.empty() || ++failures > 3) return;
    // Checkpoints are numbered from 0, so -1 in a message means that the difference came before
    // the first one. The table of known differences is added only to the first report.
    ADD_FAILURE() << GetParam() << ", " << where << " (after checkpoint " << checkpoint - 1
                  << "): " << diff << (failures == 1 ? known_differences() : "");
  };
  for (const Step& step : rec.steps) {
    switch (step.kind) {
      case Step::Kind::Data:
        ours.feed(step.data);
        theirs.write(step.data);
        if (!suspended) check("read");
        break;
      case Step::Kind::Resize:
        ours.resize(step.rows, step.cols);
        theirs.resize(step.rows, step.cols);
        // Any resize suspends, whether or not a line was re-wrapped, because the test does not
        // work out which case it is.
        suspended = true;
        break;
      case Step::Kind::Checkpoint:
        // Runs even while suspended: a checkpoint is where the screens must agree again. Only then
        // does comparing after every read resume.
        check("checkpoint");
        suspended = false;
        ++checkpoint;
        break;
    }
  }
  // A recording without checkpoints would never resume after a resize and could pass with little
  // compared.
  EXPECT_GT(checkpoint, 0);
  // Gives the full count, including the differences left out after the third report.
  EXPECT_EQ(failures, 0) << "screens that differed: " << failures << " of " << compared;
}

// The reads a pseudo-terminal returns can split a character or a sequence
// anywhere: one byte at a time must give the same screens, cell for cell, as
// the reads as recorded.
TEST_P(Differential, OneByteAtATimeGivesTheSameScreens) {
  const Recording rec = recording();
  // Both terminals are our own model, so none of the allowances made for libvterm apply and cells
  // must match exactly, dim, hidden and underline style included.
  vt::Terminal whole(rec.rows, rec.cols);
  vt::Terminal bytewise(rec.rows, rec.cols);
  int checkpoints = 0;
  for (const Step& step : rec.steps) {
    if (step.kind == Step::Kind::Data) {
      whole.feed(step.data);
      // The view points at the loop variable and is valid only during the call, so this also
      // exercises a parser that has to keep partial characters and sequences itself.
      for (char byte : step.data) bytewise.feed(std::string_view(&byte, 1));
    } else if (step.kind == Step::Kind::Resize) {
      whole.resize(step.rows, step.cols);
      bytewise.resize(step.rows, step.cols);
    } else {
      ++checkpoints;
      // The sizes are checked first, as the loops below take their bounds from one terminal and
      // read both.
      ASSERT_EQ(whole.rows(), bytewise.rows());
      ASSERT_EQ(whole.cols(), bytewise.cols());
      // Starts at the oldest history row: with 100 history lines and 24 rows it runs from -100 to
      // 23.
      for (int r = -whole.history_size(); r < whole.rows(); ++r) {
        for (int c = 0; c < whole.cols(); ++c) {
          // The text is compared besides the cell because combining marks are read through a
          // separate call.
          ASSERT_EQ(whole.cell_text(r, c), bytewise.cell_text(r, c))
              << GetParam() << ", checkpoint " << checkpoints << ", row " << r << " col " << c;
          ASSERT_EQ(whole.cell(r, c), bytewise.cell(r, c))
              << GetParam() << ", checkpoint " << checkpoints << ", row " << r << " col " << c;
        }
      }
      // The loops follow the history of the first terminal only, so extra lines in the other would
      // go unnoticed without this.
      ASSERT_EQ(whole.history_size(), bytewise.history_size());
      EXPECT_EQ(whole.cursor().row, bytewise.cursor().row);
      EXPECT_EQ(whole.cursor().col, bytewise.cursor().col);
    }
  }
}

// The recording's name becomes part of the test's name, where GoogleTest accepts only letters,
// digits and underscores, so the files in the corpus must be named that way.
INSTANTIATE_TEST_SUITE_P(Corpus, Differential, testing::ValuesIn(kRecordings),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Checks both directions: each file must be in the list, and the equal count then shows that no
// listed recording lacks its file.
TEST(DifferentialCorpus, CorpusIsCovered) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir())) {
    // Other files may lie in the corpus directory; they are not counted.
    if (entry.path().extension() != ".vtrec") continue;
    ++found;
    const std::string name = entry.path().stem().string();
    EXPECT_NE(std::find(kRecordings.begin(), kRecordings.end(), name), kRecordings.end())
        << name << ".vtrec is not replayed by any test";
  }
  EXPECT_EQ(found, static_cast<int>(kRecordings.size()));
}

}  // namespace
