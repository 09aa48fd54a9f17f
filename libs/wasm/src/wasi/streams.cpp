// The stream sources and sinks the embedder hands a context: input given
// at once or fed while the program runs, and the capped output capture.
#include "wasm/wasi.hpp"

#include <algorithm>

namespace wasm::wasi {

// Each call hands out the next slice and moves pos_ past it. With 5 bytes left and a max of 3,
// calls give 3 bytes, then 2, then the end error; a max of 0 before the end gives an empty vector,
// not an error.
std::expected<std::vector<uint8_t>, StreamError> MemoryInput::read(uint64_t max) {
  if (pos_ >= bytes_.size()) return std::unexpected(StreamError{true, {}});
  // The minimum is taken in 64 bits before narrowing, so a max above the range of size_t isn't cut
  // to a small number.
  size_t n = static_cast<size_t>(std::min<uint64_t>(max, bytes_.size() - pos_));
  std::vector<uint8_t> out(bytes_.begin() + static_cast<ptrdiff_t>(pos_),
                           bytes_.begin() + static_cast<ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

void PipeInput::push(std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // Runs after mutex_ is released, so a waker may call ready() or read() at once.
  changed();
}

void PipeInput::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed();
}

void PipeInput::changed() {
  std::lock_guard lock(watch_mutex_);
  // Wakers run with watch_mutex_ held, so an unwatch on another thread returns only once a round
  // in progress is over, and its waker may be destroyed then.
  for (const Waker* w : watchers_) (*w)();
}

void PipeInput::watch(const Waker* waker) {
  std::lock_guard lock(watch_mutex_);
  watchers_.push_back(waker);
}

void PipeInput::unwatch(const Waker* waker) {
  std::lock_guard lock(watch_mutex_);
  if (auto it = std::find(watchers_.begin(), watchers_.end(), waker); it != watchers_.end()) watchers_.erase(it);
}

std::expected<std::vector<uint8_t>, StreamError> PipeInput::read(uint64_t max) {
  std::lock_guard lock(mutex_);
  // Empty but still open gives an empty vector instead; the error is kept for the true end.
  if (bytes_.empty() && closed_) return std::unexpected(StreamError{true, {}});
  size_t n = static_cast<size_t>(std::min<uint64_t>(max, bytes_.size()));
  std::vector<uint8_t> out(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(n));
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(n));
  return out;
}

bool PipeInput::ready() {
  std::lock_guard lock(mutex_);
  // Closed counts as ready, so a waiting reader comes back to learn of the end.
  return !bytes_.empty() || closed_;
}

// A write is kept whole or dropped whole, and both streams share one cap. After the first one
// dropped, later writes are dropped too, even if they would fit.
void OutputCapture::capture(bool to_stderr, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (overflowed_) return;
  size_t held = held_.out.size() + held_.err.size();
  size_t room = held >= cap ? 0 : cap - held;
  if (bytes.size() > room) {
    overflowed_ = true;
    return;
  }
  auto& into = to_stderr ? held_.err : held_.out;
  into.insert(into.end(), bytes.begin(), bytes.end());
}

bool OutputCapture::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

void OutputCapture::reset() {
  std::lock_guard lock(mutex_);
  held_ = {};
  overflowed_ = false;
}

OutputCapture::Output OutputCapture::take() {
  std::lock_guard lock(mutex_);
  // Leaves overflowed_ set; only reset() clears it.
  return std::exchange(held_, {});
}

std::vector<uint8_t> OutputCapture::take_stderr() {
  std::lock_guard lock(mutex_);
  return std::exchange(held_.err, {});
}

std::expected<void, StreamError> CaptureWriter::write(std::span<const uint8_t> bytes) {
  capture_->capture(to_stderr_, bytes);
  // Succeeds even when the capture dropped the bytes; the loss shows only in overflowed().
  return {};
}

}  // namespace wasm::wasi
