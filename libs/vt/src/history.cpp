#include "history.hpp"

#include <algorithm>
#include <cstring>

namespace vt {

template <bool kClear>
void CompactRow::store(std::conditional_t<kClear, Row&, const Row&> row, const Cell& blank) {
  cols = static_cast<std::uint16_t>(row.size());
  const auto end = static_cast<std::size_t>(row.content_end());
  len = static_cast<std::uint16_t>(end);
  wrapped = row.wrapped;
  // Only marks of cells that still carry them (overwritten cells leave
  // stale entries behind in the row).
  marks.clear();
  for (const CombiningMarks& m : row.marks) {
    if (m.col < end && row.cells[m.col].has_combining()) marks.push_back(m);
  }
  runs.clear();
  wide.clear();
  narrow.resize(end);
  auto* cells = row.cells.data();
  std::uint64_t bl[2];
  std::memcpy(bl, &blank, sizeof bl);

  // Fast path, the common case: Latin-1 text without flags, in runs of one
  // style. Cells are read as two words; within a run only the low byte of
  // the first word (the character) may change. Clearing the cell right after
  // reading it saves a second pass over the row.
  std::size_t i = 0;
  while (i < end) {
    std::uint64_t w[2];
    std::memcpy(w, cells + i, sizeof w);
    if ((w[0] & 0xFFFFFF00u) != 0 || (w[1] >> 48) != 0) break;  // wide text or flags: general path
    runs.push_back({static_cast<std::uint16_t>(i), cells[i].attrs, cells[i].fg, cells[i].bg});
    const std::uint64_t ref0 = w[0] & ~0xFFull;
    const std::uint64_t ref1 = w[1];
    if constexpr (kClear) std::memcpy(cells + i, bl, sizeof bl);
    narrow[i++] = static_cast<std::uint8_t>(w[0]);
    while (i < end) {
      std::memcpy(w, cells + i, sizeof w);
      if ((w[0] & ~0xFFull) != ref0 || w[1] != ref1) break;
      if constexpr (kClear) std::memcpy(cells + i, bl, sizeof bl);
      narrow[i++] = static_cast<std::uint8_t>(w[0]);
    }
  }
  if (i < end) {
    // General path from cell i on: code points with their flags.
    wide.resize(end);
    for (std::size_t k = 0; k < i; ++k) wide[k] = narrow[k];
    narrow.clear();
    std::uint64_t fg_key = ~0ull;
    std::uint64_t bg_key = ~0ull;
    if (!runs.empty()) {  // continue the fast path's last run (its cells may be cleared already)
      Cell style;
      style.fg = runs.back().fg;
      style.bg = runs.back().bg;
      style.attrs = runs.back().attrs;
      std::uint64_t w[2];
      std::memcpy(w, &style, sizeof w);
      fg_key = w[0] >> 32;
      bg_key = w[1] & 0x0000FFFFFFFFFFFFull;
    }
    for (; i < end; ++i) {
      std::uint64_t w[2];
      std::memcpy(w, cells + i, sizeof w);
      wide[i] = static_cast<char32_t>(w[0]) | (static_cast<char32_t>(w[1] >> 48) & 0xFFu) << 24;
      const std::uint64_t fg = w[0] >> 32;
      const std::uint64_t bg = w[1] & 0x0000FFFFFFFFFFFFull;
      if (fg != fg_key || bg != bg_key) {
        fg_key = fg;
        bg_key = bg;
        runs.push_back({static_cast<std::uint16_t>(i), cells[i].attrs, cells[i].fg, cells[i].bg});
      }
      if constexpr (kClear) std::memcpy(cells + i, bl, sizeof bl);
    }
  }
  if constexpr (kClear) {
    if (!(blank == Cell{})) fill_cells(cells + end, static_cast<std::size_t>(cols) - end, blank);
    row.marks.clear();
    row.wrapped = false;
  }
}

void CompactRow::encode(const Row& row) { store<false>(row, Cell{}); }
void CompactRow::encode_and_clear(Row& row, const Cell& blank) { store<true>(row, blank); }

void CompactRow::decode(Row& out) const {
  out.cells.assign(cols, Cell{});
  std::size_t run = 0;
  for (std::size_t i = 0; i < len; ++i) {
    while (run + 1 < runs.size() && runs[run + 1].start <= i) ++run;
    Cell& c = out.cells[i];
    const StyleRun& s = runs[run];
    c.fg = s.fg;
    c.bg = s.bg;
    c.attrs = s.attrs;
    if (!narrow.empty()) {
      c.ch = narrow[i];
    } else {
      c.ch = wide[i] & 0x00FFFFFFu;
      c.flags = static_cast<std::uint8_t>(wide[i] >> 24);
    }
  }
  out.marks = marks;
  out.wrapped = wrapped;
}

void History::push_and_clear(Row& row, const Cell& blank) {
  ++pushed_;
  if (limit_ == 0) {
    row.reset(row.size(), blank);
    return;
  }
  if (size_ < limit_) {
    slots_.emplace_back().encode_and_clear(row, blank);
    ++size_;
  } else {
    slots_[start_].encode_and_clear(row, blank);  // overwrites the oldest, reusing its buffers
    start_ = (start_ + 1) % slots_.size();
  }
}

void History::expand(std::size_t i, Row& out) const { slots_[slot(size_ - 1 - i)].decode(out); }

void History::clear() {
  slots_.clear();
  start_ = 0;
  size_ = 0;
}

std::vector<CompactRow> History::take_compact() {
  std::vector<CompactRow> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back(std::move(slots_[slot(i)]));
  clear();
  return out;
}

void History::assign_compact(std::vector<CompactRow>&& rows) {
  clear();
  if (rows.size() > limit_) {
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - limit_));
  }
  slots_ = std::move(rows);
  size_ = slots_.size();
}

}  // namespace vt
