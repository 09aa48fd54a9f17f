// The document reader: header, size, meta, palette blocks, sprite and draw
// blocks, and the dispatch to the anim reader. Nothing is fatal; every
// problem becomes an issue and reading goes on with the next line.
#include "kromet/draw.hpp"
#include "kromet/grid.hpp"
#include "kromet/issues.hpp"
#include "kromet/palette.hpp"
#include "kromet/parse.hpp"
#include "kromet/text.hpp"
#include "messages.hpp"

#include <algorithm>

namespace kromet {

namespace {

// Unreadable lines quoted one by one; the rest are counted in one summary.
constexpr std::uint64_t kQuotedUnreadable = 5;
// Shape lines drawn per drawing.
constexpr std::uint64_t kMaxShapeLines = 400;
// Unknown keys quoted one by one per sprite, so that a hostile document
// cannot turn every cell into an issue with its own hint; the rest are
// counted in one summary issue.
constexpr std::uint64_t kQuotedUnknownKeys = 64;

// These two parts are joined with " and " when a sprite is too wide and too tall. The limit is
// spelled out in the text while the check uses kMaxSide, so a change to one needs a change to the
// other.
constexpr std::string_view kCutRows = "cut every row to at most 512 characters (the widest has {})";
constexpr std::string_view kCutHeight = "cut it to at most 512 rows (it has {})";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decides whether a line that might be something else is a pixel row: it must have exactly `width`
// cells, each one transparent, blank or a key of the palette. If a palette has the keys s, i, z
// and e, the line `size` is a row in a sprite 4 wide.
bool looks_like_row(std::string_view text, std::uint32_t width, const Palette& palette) {
  const auto cells = row_cells(text);
  if (cells.size() != width) return false;
  for (char32_t c : cells) {
    if (c == '.' || c == '-' || c == '_' || c == ' ') continue;
    if (!palette.find(c)) return false;
  }
  return true;
}

// Walks the lines with one cursor kept in the ParseState. run consumes a heading and passes it to
// a block method, which consumes the body and leaves the cursor on the first line that is not its
// own. The palette and document size set by one block apply to the blocks after it. run moves the
// results out, so a Reader serves for one call.
class Reader {
 public:
  explicit Reader(ParseState& st) : st_(st), doc_(new_document()), current_(aurora()) {}

  PixelDocument run();

 private:
  void push(DocIssue issue) { st_.issues.push_back(std::move(issue)); }
  bool at_end() const { return st_.cursor >= st_.lines.size(); }
  const SourceLine& line() const { return st_.lines[st_.cursor]; }

  // Counts an unreadable line that is not quoted and keeps the first and last line numbers for the
  // summary in end_of_text; 0 means none yet. A single strict line marks the whole summary as
  // strict.
  void hold_back(std::uint32_t line, bool strict) {
    ++st_.held_back_count;
    if (st_.held_back_first == 0) st_.held_back_first = line;
    st_.held_back_last = line;
    if (strict) st_.held_back_strict = true;
  }
  void canvas_size_issue(std::string_view token, SizeFault fault, const std::string& example, SourcePos pos) {
    const Msg id = fault == SizeFault::Zero       ? Msg::SizeZero
                   : fault == SizeFault::TooLarge ? Msg::SizeTooLarge
                                                  : Msg::SizeNotASize;
    push(make_issue(id, pos, {clip40(token)}, {example}));
  }
  // Charges a sprite's cells to the document's budget; landing exactly on the limit is allowed. A
  // refusal leaves the total as it was, so a smaller sprite later can still fit. Only the first
  // refused name and place are kept, for the one issue that end_of_text writes.
  bool take_pixels(std::uint64_t cells, std::string_view name, SourcePos pos) {
    if (st_.pixel_total + cells <= kMaxDocumentCells) {
      st_.pixel_total += cells;
      return true;
    }
    ++st_.dropped_count;
    if (!st_.first_dropped) st_.first_dropped = {clip40(name), pos};
    return false;
  }

  bool header();
  void read_size(const SourceLine& l);
  void read_meta(const SourceLine& l);
  void read_palette(const SourceLine& l);
  void read_sprite(const SourceLine& l);
  void read_draw(const SourceLine& l);
  void unreadable(const SourceLine& l);
  void end_of_text();

  ParseState& st_;
  PixelDocument doc_;
  // The palette in force at the cursor. It starts as aurora, is replaced by each palette block
  // that is read, and the one in force at the end becomes the document's palette.
  Palette current_;
  // Set by a valid `size` line only. While it is false, sprites without their own size are
  // measured from their rows and end_of_text takes the document size from the first sprite.
  bool declared_size_ = false;
};

// Returns whether the lines after this point should be read as a document. A missing or wrong
// version is reported but does not stop the reading.
bool Reader::header() {
  while (!at_end() && prepare_line(line().text).empty()) ++st_.cursor;
  if (at_end()) {
    push(make_issue(Msg::EmptyDocument, line_pos(1), {}));
    return false;
  }
  const SourceLine& l = line();
  const std::string kw = first_word_lower(l.text);
  if (kw == "kromet") {
    ++st_.cursor;
    const auto words = split_words(prepare_line(l.text));
    std::optional<std::uint32_t> v32;
    if (words.size() >= 2) {
      std::string_view w = words[1];
      // One leading `+` is accepted, so `+1` reads as 1, while a bare `+` leaves no digits and
      // counts as no version.
      if (!w.empty() && w.front() == '+') w.remove_prefix(1);
      std::uint64_t value = 0;
      bool ok = !w.empty();
      for (char c : w) {
        if (!is_digit(c)) {
          ok = false;
          break;
        }
        value = value * 10 + std::uint64_t(c - '0');
        // Testing after every digit stops the loop as soon as the value leaves 32 bits, so the
        // 64-bit accumulator cannot overflow however long the number is.
        if (value > 4294967295u) {
          ok = false;
          break;
        }
      }
      if (ok) v32 = static_cast<std::uint32_t>(value);
    }
    if (!v32) {
      push(lenient(make_issue(Msg::NoVersion, line_pos(l.line), {}), st_.lenient));
    } else if (*v32 != 1) {
      push(make_issue(Msg::WrongVersion, line_pos(l.line), {num(*v32)}));
    }
    return true;
  }
  // The cursor stays on this line, because it is already a heading that run must dispatch. A
  // lenient reading repairs the missing header only if some line starts with `sprite`.
  if (is_keyword(kw)) {
    bool has_sprite = false;
    for (const SourceLine& s : st_.lines) has_sprite = has_sprite || first_word_lower(s.text) == "sprite";
    push(lenient(make_issue(Msg::MissingHeader, line_pos(l.line), {}), st_.lenient && has_sprite));
    return true;
  }
  // Text that does not start like a document gets this one verdict: earlier issues are discarded
  // and the cursor jumps to the end so that nothing more is read.
  st_.issues.clear();
  push(make_issue(Msg::NotADocument, SourcePos{}, {}));
  st_.cursor = st_.lines.size();
  return false;
}

// A bad or missing size is reported and leaves any earlier size in force; a later valid line
// replaces an earlier one.
void Reader::read_size(const SourceLine& l) {
  const auto words = split_words(prepare_line(l.text));
  const std::string_view token = words.size() >= 2 ? words[1] : std::string_view{};
  const SizeReading r = parse_canvas_size(token);
  if (r.size) {
    doc_.width = r.size->width;
    doc_.height = r.size->height;
    declared_size_ = true;
  } else {
    canvas_size_issue(token, r.fault, "size 16x16", line_pos(l.line));
  }
}

void Reader::read_meta(const SourceLine& l) {
  const std::string_view text = prepare_line(l.text);
  const auto words = split_words(text);
  if (words.size() < 2) return;
  const std::string_view key = words[1];
  // The value is cut from the line itself, not joined from words, so inner spacing survives: in
  // `meta title "Two  cats"` the key ends at offset 10 and the rest keeps both spaces. This needs
  // the words to be views into `text`. Double quotes are stripped first, then single ones.
  std::string_view value = trim(text.substr(static_cast<std::size_t>(key.data() + key.size() - text.data())));
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  // An empty value is ignored, so it does not wipe one stored earlier under the same key; a value
  // that is not empty replaces it.
  if (value.empty()) return;
  doc_.meta[std::string(key)] = std::string(value);
}

// A named block starts from the builtin palette and changes it, an unnamed one starts empty. Blank
// lines do not end the block, only a keyword line does, and that line is left for run.
void Reader::read_palette(const SourceLine& l) {
  const SourcePos pos = line_pos(l.line);
  const auto words = split_words(prepare_line(l.text));
  Palette palette = words.size() >= 2 ? resolve_palette(words[1], pos, st_.issues) : palette_new("custom", {});
  while (!at_end()) {
    const SourceLine& row = line();
    if (prepare_line(row.text).empty()) {
      ++st_.cursor;
      continue;
    }
    if (is_keyword(first_word_lower(row.text))) break;
    ++st_.cursor;
    if (auto c = parse_palette_entry(trim(row.text))) {
      if (const auto at = palette.find(c->key)) {
        // Overwriting in place keeps the key's index, while a new key goes to the end.
        palette.colors[*at] = std::move(*c);
      } else {
        palette.colors.push_back(std::move(*c));
      }
      // Rebuilt after every entry so that the next find sees this key, which is what makes a
      // repeated key replace its colour instead of adding a second one.
      palette_rebuild(palette);
    } else if (st_.unreadable_reported < kQuotedUnreadable) {
      ++st_.unreadable_reported;
      push(make_issue(Msg::NotAPaletteEntry, line_pos(row.line), {clip40(trim(row.text))}));
    } else {
      // Passed as strict in every reading, so the summary is not softened even when the document
      // is read leniently.
      hold_back(row.line, true);
    }
  }
  // Only an unnamed block can end up empty, since a named one starts with colours. Falling back to
  // aurora gives the sprites that follow some keys to match.
  if (palette.colors.empty()) {
    push(make_issue(Msg::EmptyPalette, pos, {}));
    current_ = aurora();
  } else {
    current_ = std::move(palette);
  }
}

// The size comes from the heading if it has a valid one, else from the document's `size` line,
// else from the rows themselves. With a known size the rows are counted against it; without one
// the widest row and the row count set it. An unusable name is reported but the sprite is still
// read.
void Reader::read_sprite(const SourceLine& l) {
  const SourcePos pos = line_pos(l.line);
  const auto words = split_words(prepare_line(l.text));
  if (words.size() < 2) {
    push(make_issue(Msg::SpriteNoName, pos, {}));
    return;
  }
  const std::string name(words[1]);
  const std::string shown = clip40(name);
  if (!is_usable_name(name)) push(make_issue(Msg::UnusableName, pos, {shown}));
  std::optional<CanvasSize> size;
  // Only a third word that starts with a digit is tried as a size. If it is faulty it is reported,
  // and the sprite falls back to the document size or to its rows.
  if (words.size() >= 3 && is_digit(words[2].front())) {
    const SizeReading r = parse_canvas_size(words[2]);
    if (r.size) {
      size = r.size;
    } else {
      canvas_size_issue(words[2], r.fault, "sprite " + shown + " 16x16", pos);
    }
  }
  if (!size && declared_size_) size = CanvasSize{doc_.width, doc_.height};

  struct Row {
    std::string_view text;
    std::uint32_t line;
  };
  std::vector<Row> rows;
  std::uint32_t width = 0, height = 0;
  if (size) {
    width = size->width;
    height = size->height;
    std::uint32_t ended_at = 0;
    while (!at_end() && rows.size() < height) {
      const SourceLine& r = line();
      const std::string_view text = prepare_line(r.text);
      // A blank line ends the sprite. A line that starts with a keyword ends it too, unless it
      // fits as a pixel row, because the letters of a row can happen to spell a keyword.
      if (text.empty() || (!line_keyword(text).empty() && !looks_like_row(text, width, current_))) {
        ended_at = r.line;
        break;
      }
      rows.push_back({text, r.line});
      ++st_.cursor;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(rows.size());
    if (n < height) {
      // The issue points at the last row read, or at the line that ended an empty sprite, or
      // nowhere if the text ran out. With height 8 and 5 rows the hint asks for 3 more.
      const SourcePos at = rows.empty() ? (ended_at ? line_pos(ended_at) : SourcePos{}) : line_pos(rows.back().line);
      push(lenient(make_issue(Msg::RowsMissing, at, {shown, num(height), num(n)}, {num(height - n), num(width), num(n)}),
                   st_.lenient));
    } else {
      // Rows past the declared height are consumed and counted but not drawn; otherwise run would
      // report each one as an unknown line. The first line that does not fit the width and palette
      // exactly is left for run.
      std::uint32_t surplus = 0, last = 0;
      while (!at_end()) {
        const std::string_view text = prepare_line(line().text);
        if (text.empty() || !looks_like_row(text, width, current_)) break;
        ++surplus;
        last = line().line;
        ++st_.cursor;
      }
      if (surplus > 0) {
        push(lenient(make_issue(Msg::RowsSurplus, line_pos(last), {shown, num(height), num(height + surplus)},
                                {num(surplus), num(width), num(height + surplus)}),
                     st_.lenient));
      }
    }
  } else {
    std::uint64_t widest = 0;
    while (!at_end()) {
      const SourceLine& r = line();
      const std::string_view text = prepare_line(r.text);
      // No width is known yet to test the line against, so here any keyword ends the sprite.
      if (text.empty() || !line_keyword(text).empty()) break;
      rows.push_back({text, r.line});
      widest = std::max<std::uint64_t>(widest, row_cells(text).size());
      ++st_.cursor;
    }
    const std::uint64_t tall = rows.size();
    if (widest > kMaxSide || tall > kMaxSide) {
      std::string parts;
      if (widest > kMaxSide) parts = fill(kCutRows, {num(widest)});
      if (tall > kMaxSide) {
        if (!parts.empty()) parts += " and ";
        parts += fill(kCutHeight, {num(tall)});
      }
      push(make_issue(Msg::SpriteTooBig, pos, {shown, num(widest), num(tall)}, {parts}));
    }
    // An oversized sprite is reported and then cropped, not dropped: 20 rows with a widest of 600
    // cells give a grid kMaxSide wide and 20 high.
    width = static_cast<std::uint32_t>(std::min<std::uint64_t>(widest, kMaxSide));
    height = static_cast<std::uint32_t>(std::min<std::uint64_t>(tall, kMaxSide));
  }

  // The budget is checked before the grid is allocated, and in 64 bits so the product cannot wrap.
  // The rows are already consumed, so a refused sprite leaves the cursor in the right place.
  if (!take_pixels(std::uint64_t(width) * height, name, pos)) return;

  Sprite sprite;
  sprite.name = name;
  sprite.source = pos;
  sprite.grid = make_grid(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
  std::uint64_t quoted_keys = 0, more_keys = 0;
  std::uint32_t more_first = 0, more_last = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto cells = row_cells(rows[r].text);
    const std::uint32_t line_no = rows[r].line;
    const std::uint64_t c = cells.size();
    if (c < width) {
      push(lenient(make_issue(Msg::RowShort, line_pos(line_no), {num(c), num(width)}, {num(width - c)}), st_.lenient));
    } else if (c > width) {
      push(lenient(make_issue(Msg::RowLong, line_pos(line_no), {num(c), num(width)}, {num(c - width)}), st_.lenient));
    }
    // Rows below a cropped grid still had their length checked above, but they have no cells to
    // fill.
    if (r >= height) continue;
    bool blank_reported = false;
    const std::size_t upto = std::min<std::size_t>(c, width);
    for (std::size_t i = 0; i < upto; ++i) {
      const char32_t ch = cells[i];
      if (ch == ' ') {
        // Blanks are reported once per row, however many there are, and the cell is left as
        // make_grid set it.
        if (!blank_reported) {
          blank_reported = true;
          push(lenient(make_issue(Msg::SpacesInRow, line_pos(line_no), {}), st_.lenient));
        }
        continue;
      }
      if (ch == '.' || ch == '-' || ch == '_') continue;
      if (const auto idx = current_.find(ch)) {
        sprite.grid.at(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(r)) = *idx;
        continue;
      }
      // The limit counts over the whole sprite, not per row. Past it, only the count and the first
      // and last line are kept for the summary after the loop.
      if (quoted_keys >= kQuotedUnknownKeys) {
        if (more_keys == 0) more_first = line_no;
        ++more_keys;
        more_last = line_no;
        continue;
      }
      ++quoted_keys;
      const std::string key = key_text(ch);
      const std::string column = num(std::uint64_t(i + 1));
      const SourcePos at{line_no, static_cast<std::uint32_t>(i + 1), 1};
      const auto suggestions = suggest_keys(current_, ch);
      if (!suggestions.empty()) {
        std::string joined;
        for (std::size_t s = 0; s < suggestions.size(); ++s) {
          if (s > 0) joined += " or ";
          // Reading through `idx` needs no check, because suggest_keys offers only keys that are
          // in this palette.
          const auto idx = current_.find(suggestions[s]);
          joined += "`" + key_text(suggestions[s]) + "` (" + current_.colors[*idx].name + ")";
        }
        push(lenient(make_issue(Msg::UnknownKeySuggest, at, {key, column}, {key, current_.name, joined}), st_.lenient));
      } else {
        push(lenient(make_issue(Msg::UnknownKeyList, at, {key, column}, {key, current_.name, palette_keys(current_)}),
                     st_.lenient));
      }
    }
  }
  if (more_keys > 0) {
    push(lenient(make_issue(Msg::MoreUnknownKeys, line_pos(more_first),
                            {num(more_keys), shown, num(more_first), num(more_last)},
                            {current_.name, palette_keys(current_)}),
                 st_.lenient));
  }
  doc_.sprites.push_back(std::move(sprite));
}

// Draws onto a blank grid or onto one taken from an earlier sprite named with `from`. The size and
// `from` may stand in either order on the heading, and if one is repeated the last counts. The
// result joins the document as an ordinary sprite, so later drawings can build on it.
void Reader::read_draw(const SourceLine& l) {
  const SourcePos pos = line_pos(l.line);
  const auto words = split_words(prepare_line(l.text));
  if (words.size() < 2) {
    push(make_issue(Msg::DrawNoName, pos, {}));
    return;
  }
  const std::string name(words[1]);
  const std::string shown = clip40(name);
  if (!is_usable_name(name)) push(make_issue(Msg::UnusableName, pos, {shown}));
  std::optional<CanvasSize> size;
  constexpr std::size_t kNoBase = static_cast<std::size_t>(-1);
  std::size_t base = kNoBase;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (ascii_lower(w) == "from") {
      if (i + 1 >= words.size()) {
        push(make_issue(Msg::FromNoSprite, pos, {}));
        continue;
      }
      const std::string_view b = words[++i];
      // A `from` that names nothing also cancels an earlier one on the same heading. The search
      // covers only the sprites read so far, so a drawing cannot refer to itself or to a later
      // sprite.
      base = kNoBase;
      for (std::size_t s = 0; s < doc_.sprites.size(); ++s) {
        if (doc_.sprites[s].name == b) {
          base = s;
          break;
        }
      }
      if (base == kNoBase) push(make_issue(Msg::FromMissing, pos, {shown, clip40(b)}));
    } else if (is_digit(w.front())) {
      const SizeReading r = parse_canvas_size(w);
      if (r.size) {
        size = r.size;
      } else {
        canvas_size_issue(w, r.fault, "draw " + shown + " 32x32", pos);
      }
    } else {
      push(make_issue(Msg::DrawWord, pos, {clip40(w)}));
    }
  }
  // An explicit size wins, then the base sprite's size, then the document's, and 16x16 is the last
  // resort.
  CanvasSize canvas{16, 16};
  if (size) {
    canvas = *size;
  } else if (base != kNoBase) {
    canvas = {doc_.sprites[base].grid.width, doc_.sprites[base].grid.height};
  } else if (declared_size_) {
    canvas = {doc_.width, doc_.height};
  }
  // When the budget refuses the drawing, the loop below still consumes its lines without drawing,
  // so that they do not reach run as unknown lines.
  const bool loaded = take_pixels(std::uint64_t(canvas.width) * canvas.height, name, pos);
  PixelGrid grid;
  if (loaded) {
    grid = base != kNoBase ? resize_grid(doc_.sprites[base].grid, canvas.width, canvas.height)
                : make_grid(canvas.width, canvas.height);
  }
  std::uint64_t shapes = 0;
  while (!at_end()) {
    const SourceLine& s = line();
    const std::string_view text = prepare_line(s.text);
    if (text.empty()) {
      ++st_.cursor;
      continue;
    }
    const std::string kw = first_word_lower(text);
    if (is_keyword(kw)) break;
    if (is_shape_word(kw)) {
      ++st_.cursor;
      ++shapes;
      if (shapes == kMaxShapeLines + 1) push(make_issue(Msg::TooManyShapes, line_pos(s.line), {shown}));
      if (!loaded || shapes > kMaxShapeLines) continue;
      auto result = apply_shape_line(grid, text, current_);
      // The result holds either an error, which already carries its own text and kind, or the
      // number of cells drawn.
      if (auto* err = std::get_if<DrawError>(&result)) {
        DocIssue issue;
        issue.message = std::move(err->message);
        issue.hint = std::move(err->hint);
        issue.pos = line_pos(s.line);
        issue.kind = err->kind;
        issue.severity = default_severity(err->kind);
        push(std::move(issue));
      } else if (std::get<std::uint64_t>(result) == 0 && kw != "outline" && kw != "shade" && kw != "mirror") {
        // Zero cells usually means the shape lies off the canvas, so the hint gives the size and
        // the largest coordinates, 31 and 31 for 32x32. `outline`, `shade` and `mirror` are exempt
        // from this report.
        push(make_issue(Msg::DrewNothing, line_pos(s.line), {kw},
                        {num(std::uint32_t(canvas.width)), num(std::uint32_t(canvas.height)),
                         num(std::int32_t(canvas.width) - 1), num(std::int32_t(canvas.height) - 1)}));
      }
      continue;
    }
    // A line with a digit in it is taken for a mistyped shape, reported and consumed. One without
    // digits ends the drawing and goes back to run, which judges it as a line of its own.
    if (std::any_of(text.begin(), text.end(), is_digit)) {
      ++st_.cursor;
      if (st_.unreadable_reported < kQuotedUnreadable) {
        ++st_.unreadable_reported;
        push(make_issue(Msg::NotAShapeLine, line_pos(s.line), {clip40(trim(s.text))}, {shape_list_text()}));
      } else {
        hold_back(s.line, true);
      }
      continue;
    }
    break;
  }
  // A drawing with a base may have no shapes, since it then simply repeats or resizes that sprite.
  if (shapes == 0 && base == kNoBase) push(make_issue(Msg::NoShapes, pos, {shown}, {shape_list_text()}));
  if (!loaded) return;
  Sprite sprite;
  sprite.name = name;
  sprite.grid = std::move(grid);
  sprite.source = pos;
  doc_.sprites.push_back(std::move(sprite));
}

// The quota of quoted lines is shared with the palette and draw blocks, so it covers the whole
// document, not each block.
void Reader::unreadable(const SourceLine& l) {
  if (st_.unreadable_reported < kQuotedUnreadable) {
    ++st_.unreadable_reported;
    push(lenient(make_issue(Msg::UnknownLine, line_pos(l.line), {clip40(trim(l.text))}, {keyword_list()}),
                 st_.lenient));
  } else {
    hold_back(l.line, !st_.lenient);
  }
}

// Writes the issues that can only be known once all lines are read: the summaries of what was
// counted, the inferred size and the check for a document without content.
void Reader::end_of_text() {
  if (st_.held_back_count > 0) {
    DocIssue issue = make_issue(Msg::HeldBackLines, line_pos(st_.held_back_first),
                                {num(st_.held_back_count), num(st_.held_back_first), num(st_.held_back_last)},
                                {keyword_list()});
    // One strict line is enough to keep the whole summary at its own severity; otherwise it
    // becomes a repaired warning.
    push(st_.held_back_strict ? issue : lenient(issue, true));
  }
  if (st_.first_dropped) {
    push(make_issue(Msg::PixelTotal, st_.first_dropped->second, {num(st_.dropped_count), st_.first_dropped->first}));
  }
  if (!declared_size_ && !doc_.sprites.empty()) {
    const Sprite& first = doc_.sprites.front();
    // If the first sprite's heading line already carries an E004 issue, no size is inferred from
    // that sprite.
    const bool size_fault = std::any_of(st_.issues.begin(), st_.issues.end(), [&](const DocIssue& i) {
      return i.kind == IssueKind::E004 && i.pos.line == first.source.line;
    });
    if (!size_fault) {
      doc_.width = first.grid.width;
      doc_.height = first.grid.height;
      const std::string w = num(std::uint32_t(doc_.width)), h = num(std::uint32_t(doc_.height));
      // Passing true repairs this in strict readings as well, because the size has just been
      // filled in.
      push(lenient(make_issue(Msg::InferredSize, line_pos(1), {w, h}, {w, h}), true));
    }
  }
  // Reported only when no error stands yet, since an earlier error already accounts for the empty
  // result.
  if (doc_.sprites.empty() && doc_.anims.empty() && count_severity(st_.issues, IssueSeverity::Error) == 0) {
    push(make_issue(Msg::NoSpritesNoAnims, line_pos(1), {}));
  }
}

PixelDocument Reader::run() {
  if (header()) {
    while (!at_end()) {
      const SourceLine& l = line();
      if (prepare_line(l.text).empty()) {
        ++st_.cursor;
        continue;
      }
      const std::string kw = first_word_lower(l.text);
      // Moving on before the dispatch means every pass consumes at least one line, so the loop
      // ends whatever the block methods do. They still receive the heading through `l`, which
      // requires that `lines` is not changed meanwhile.
      ++st_.cursor;
      // Further header lines are skipped without looking at their version.
      if (kw == "kromet") {
        continue;
      } else if (kw == "size") {
        read_size(l);
      } else if (kw == "meta") {
        read_meta(l);
      } else if (kw == "palette") {
        read_palette(l);
      } else if (kw == "sprite") {
        read_sprite(l);
      } else if (kw == "draw") {
        read_draw(l);
      } else if (kw == "anim") {
        // The anim reader moves the same cursor and gets the palette in force here; it may return
        // nothing, and then no anim is added.
        if (auto anim = parse_anim_block(st_, l, current_)) doc_.anims.push_back(std::move(*anim));
      } else if (kw == "step" || kw == "tween") {
        push(make_issue(Msg::OutsideAnim, line_pos(l.line), {kw}));
      } else {
        unreadable(l);
      }
    }
  }
  end_of_text();
  doc_.palette = std::move(current_);
  // The result is marked version 1 whatever number the header gave; a different one was already
  // reported there.
  doc_.version = 1;
  return std::move(doc_);
}

}  // namespace

// The document is returned, while the issues stay in `state` for the caller to read.
PixelDocument parse_document(ParseState& state) { return Reader(state).run(); }

}  // namespace kromet
