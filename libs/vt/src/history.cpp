#include "history.hpp"

#include <utility>

namespace vt {

void History::push(Row& row) {
  ++pushed_;
  if (limit_ == 0) return;
  if (size_ < limit_) {
    slots_.push_back(std::move(row));
    row = Row{};
    ++size_;
    return;
  }
  std::swap(slots_[start_], row);  // evicts the oldest; its buffers are reused
  start_ = (start_ + 1) % slots_.size();
}

Row& History::newest(std::size_t i) { return slots_[slot(size_ - 1 - i)]; }
const Row& History::newest(std::size_t i) const { return slots_[slot(size_ - 1 - i)]; }

void History::clear() {
  slots_.clear();
  start_ = 0;
  size_ = 0;
}

void History::assign(std::vector<Row>&& rows) {
  clear();
  if (rows.size() > limit_) {
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - limit_));
  }
  slots_ = std::move(rows);
  size_ = slots_.size();
}

std::vector<Row> History::take_all() {
  std::vector<Row> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back(std::move(slots_[slot(i)]));
  clear();
  return out;
}

}  // namespace vt
