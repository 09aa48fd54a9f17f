// The one way threads hand values to each other: a queue of fixed
// capacity. A sender waits while it is full, so a producer that outruns
// its consumer slows down instead of growing memory; a sender that must
// never wait (the UI thread) uses try_send and decides what a full channel
// means for it. Closing wakes everyone: sends fail from then on, and
// receivers get what is still queued, then nothing.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace base {

enum class SendStatus {
  Sent,
  Full,    // try_send only: the value stays with the caller
  Closed,  // the value is dropped
  Stopped, // the stop token fired while waiting; the value is dropped
};

enum class ReceiveStatus {
  Received,
  Empty,    // nothing arrived in time (try_receive, or a time limit passed)
  Closed,   // closed, and everything queued has been received
  Stopped,  // the stop token fired while waiting
};

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0 && "a channel holds at least one value"); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full.
  SendStatus send(T value) { return send(std::move(value), std::stop_token{}); }

  // Waits while the channel is full, until it has room, closes, or `stop`
  // is requested.
  SendStatus send(T value, std::stop_token stop) {
    {
      std::unique_lock lock(mutex_);
      if (!space_.wait(lock, stop, [&] { return closed_ || queue_.size() < capacity_; })) return SendStatus::Stopped;
      if (closed_) return SendStatus::Closed;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return SendStatus::Sent;
  }

  // Never waits; `value` is moved from only when it was sent.
  SendStatus try_send(T&& value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendStatus::Closed;
      if (queue_.size() >= capacity_) return SendStatus::Full;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return SendStatus::Sent;
  }
  SendStatus try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // Waits for a value; nothing once closed and drained.
  std::optional<T> receive() {
    std::optional<T> out;
    receive_into(out, std::stop_token{}, std::nullopt);
    return out;
  }

  // Waits for a value until closed and drained, `stop` is requested, or
  // `limit` (when given) has passed; the status says which.
  ReceiveStatus receive(std::optional<T>& out, std::stop_token stop,
                        std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    return receive_into(out, std::move(stop), limit);
  }

  // Never waits.
  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return out;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    space_.notify_one();
    return out;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    space_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t capacity() const { return capacity_; }

  // How many values wait to be received. A sole producer can tell from it
  // how many of its own sends were taken since: the count only shrinks
  // between its sends.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  ReceiveStatus receive_into(std::optional<T>& out, std::stop_token stop,
                             std::optional<std::chrono::steady_clock::duration> limit) {
    out.reset();
    {
      std::unique_lock lock(mutex_);
      auto arrived = [&] { return closed_ || !queue_.empty(); };
      bool ready = limit ? ready_.wait_for(lock, stop, *limit, arrived) : ready_.wait(lock, stop, arrived);
      if (!ready) return stop.stop_requested() ? ReceiveStatus::Stopped : ReceiveStatus::Empty;
      if (queue_.empty()) return ReceiveStatus::Closed;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    space_.notify_one();
    return ReceiveStatus::Received;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // senders and receivers on any threads
  std::condition_variable_any ready_;  // a value arrived or the channel closed
  std::condition_variable_any space_;  // room was made or the channel closed
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace base
