// Scrollback: a ring of rows bounded by a line count. Rows are stored
// compactly (text as bytes when it is all Latin-1, else as code points, and
// the styling as runs) rather than as 16-byte cells: the history is the bulk
// of a terminal's memory, and writing full cells into a ring larger than the
// CPU caches made scrolling memory-bound. Slots are reused once the ring is
// full, so a full ring scrolls without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "grid.hpp"

namespace vt {

// Cells of one run share colours and attributes.
struct StyleRun {
  std::uint16_t start = 0;
  std::uint16_t attrs = 0;
  Color fg;
  Color bg;
};

struct CompactRow {
  std::vector<std::uint8_t> narrow;  // the characters, when all are below U+0100 and carry no flags
  std::vector<char32_t> wide;        // otherwise: code point | flags << 24
  std::vector<StyleRun> runs;
  std::vector<CombiningMarks> marks;
  std::uint16_t cols = 0;  // width of the row; cells past `len` are untouched blanks
  std::uint16_t len = 0;
  bool wrapped = false;

  void encode(const Row& row);
  // Also leaves `row` reset to `blank` cells, in the same pass.
  void encode_and_clear(Row& row, const Cell& blank);
  void decode(Row& out) const;

 private:
  template <bool kClear>
  void store(std::conditional_t<kClear, Row&, const Row&> row, const Cell& blank);
};

class History {
 public:
  explicit History(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t size() const { return size_; }
  // Rows pushed since construction; with size() it numbers rows so that
  // positions survive scrolling (a row's number never changes).
  std::uint64_t pushed() const { return pushed_; }

  // Stores the row, dropping the oldest when full, and resets `row` to
  // blank cells.
  void push_and_clear(Row& row, const Cell& blank);
  // i = 0 is the newest row.
  void expand(std::size_t i, Row& out) const;
  void clear();
  // All rows, oldest first, leaving the ring empty.
  std::vector<CompactRow> take_compact();
  // Replaces the content (oldest first), keeping the newest `limit` rows.
  void assign_compact(std::vector<CompactRow>&& rows);

 private:
  std::size_t slot(std::size_t oldest_index) const { return (start_ + oldest_index) % slots_.size(); }

  std::vector<CompactRow> slots_;
  std::size_t start_ = 0;  // slot of the oldest row
  std::size_t size_ = 0;
  std::size_t limit_;
  std::uint64_t pushed_ = 0;
};

}  // namespace vt
