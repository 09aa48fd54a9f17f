// Scrollback: a ring of rows bounded by a line count. Pushing swaps a row's
// buffers into the ring and hands back the evicted row's buffers for reuse,
// so a full ring scrolls without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid.hpp"

namespace vt {

class History {
 public:
  explicit History(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t size() const { return size_; }
  // Rows pushed since construction (or the last clear/assign); lets callers
  // keep positions that survive scrolling.
  std::uint64_t pushed() const { return pushed_; }

  // Takes the row's content; `row` is left holding reusable buffers.
  void push(Row& row);
  // i = 0 is the newest row.
  Row& newest(std::size_t i);
  const Row& newest(std::size_t i) const;
  void clear();
  // Replaces the content with `rows`, oldest first (keeps only the newest
  // `limit` of them).
  void assign(std::vector<Row>&& rows);
  // Moves all rows out, oldest first, leaving the ring empty.
  std::vector<Row> take_all();

 private:
  std::size_t slot(std::size_t oldest_index) const { return (start_ + oldest_index) % slots_.size(); }

  std::vector<Row> slots_;
  std::size_t start_ = 0;  // slot of the oldest row
  std::size_t size_ = 0;
  std::size_t limit_;
  std::uint64_t pushed_ = 0;
};

}  // namespace vt
