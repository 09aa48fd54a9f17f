// What the engine and its code generator's helper process say to each
// other over their socket, in one header both ends read. Every message is
// a fixed header (its size checked at compile time) and a body of fields;
// the reader checks every size against what is left before it takes
// anything, so a short or damaged message reads as a failure, never as a
// crash or a huge allocation.
//
//   helper → engine  hello        ok (u8), the generator's key or why it cannot start
//   engine → helper  compile      module id (u64), settings, all (u8), defined indices (u32 list),
//                                 the module's serialised body (empty: the helper has it)
//   helper → engine  compiled     key, functions made (1 by defined index), object, what stayed out
//   helper → engine  need_module  the helper no longer has the module: send it again with its body
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "wasm/wasm.hpp"

namespace wasm::detail::wire {

inline constexpr uint32_t magic = 0x314a5654;  // "TVJ1"
enum class Kind : uint32_t { hello = 1, compile = 2, compiled = 3, need_module = 4 };

struct Header {
  uint32_t magic;
  uint32_t kind;
  uint64_t size;  // of the body that follows
};
static_assert(sizeof(Header) == 16 && offsetof(Header, size) == 8);

// The largest body either end takes: a module of the size the engine
// compiles, or the machine code for one; anything larger is a damaged
// message, not an allocation to attempt.
inline constexpr uint64_t max_body = uint64_t{1} << 30;

class Writer {
 public:
  void u8(uint8_t v) { out.push_back(v); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void bytes(std::span<const uint8_t> b) {
    u64(b.size());
    raw(b.data(), b.size());
  }
  void text(const std::string& s) { bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  std::vector<uint8_t> out;

 private:
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  uint8_t u8() {
    uint8_t v = 0;
    raw(&v, 1);
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    raw(&v, 4);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    raw(&v, 8);
    return v;
  }
  std::span<const uint8_t> bytes() {
    const uint64_t n = u64();
    if (failed || n > in_.size() - pos_) {
      failed = true;
      return {};
    }
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::string text() {
    auto b = bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  bool at_end() const { return pos_ == in_.size(); }
  size_t left() const { return in_.size() - pos_; }
  bool failed = false;

 private:
  void raw(void* p, size_t n) {
    if (failed || n > in_.size() - pos_) {
      failed = true;
      return;
    }
    std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// The settings the helper compiles with: every one that shapes translated
// or compiled code.
inline void write_config(Writer& w, const Config& c) {
  w.u64(c.stack_bytes);
  w.u8(c.canonicalize_nans);
  w.u8(c.fuel);
  w.u8(c.epoch);
  const Features& f = c.features;
  for (bool b : {f.simd, f.multi_value, f.bulk_memory, f.tail_call, f.exceptions, f.multi_memory, f.memory64,
                 f.extended_const})
    w.u8(b);
  w.u64(c.fusions_off);
  w.u8(static_cast<uint8_t>(c.tiering));
  w.u32(c.tier_up_count);
}
inline Config read_config(Reader& r) {
  Config c;
  c.stack_bytes = r.u64();
  c.canonicalize_nans = r.u8() != 0;
  c.fuel = r.u8() != 0;
  c.epoch = r.u8() != 0;
  Features& f = c.features;
  for (bool* b : {&f.simd, &f.multi_value, &f.bulk_memory, &f.tail_call, &f.exceptions, &f.multi_memory,
                  &f.memory64, &f.extended_const})
    *b = r.u8() != 0;
  c.fusions_off = r.u64();
  const uint8_t tiering = r.u8();
  if (tiering > static_cast<uint8_t>(Tiering::tiered)) r.failed = true;
  else c.tiering = static_cast<Tiering>(tiering);
  c.tier_up_count = r.u32();
  return c;
}

// When a read or write must be done by; `passed` is set when it was not.
// The engine bounds its waits on a helper that may hang; the helper waits
// for its engine without one.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
  // Asked when `at` comes: how much longer to wait (zero: the deadline
  // has passed).
  std::function<std::chrono::milliseconds()> more;
};

// Waits until `fd` is ready for `events` or the deadline passes (false,
// `passed` set). Without a deadline it is ready at once: the blocking
// call that follows waits.
inline bool ready_by(int fd, short events, Deadline* deadline) {
  if (!deadline) return true;
  for (;;) {
    const auto left = deadline->at - std::chrono::steady_clock::now();
    // Rounded up, so a wait never ends just short of the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (ms <= 0) {
      const std::chrono::milliseconds extra = deadline->more ? deadline->more() : std::chrono::milliseconds(0);
      if (extra.count() > 0) {
        deadline->at = std::chrono::steady_clock::now() + extra;
        continue;
      }
      deadline->passed = true;
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
    if (n > 0) return true;  // readable, writable, or the other end gone: the call says which
    if (n < 0 && errno != EINTR) return false;
  }
}

// Whole reads and writes over the socket; false when the other end has
// gone, the socket failed or the deadline (if any) passed. Writes never
// raise SIGPIPE.
inline bool read_exact(int fd, void* p, size_t n, Deadline* deadline = nullptr) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    if (!ready_by(fd, POLLIN, deadline)) return false;
    const ssize_t got = ::read(fd, b, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    b += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}
inline bool write_all(int fd, const void* p, size_t n, Deadline* deadline = nullptr) {
  const auto* b = static_cast<const uint8_t*>(p);
  // With a deadline a send must not block past it in a full socket.
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  while (n) {
    if (!ready_by(fd, POLLOUT, deadline)) return false;
    const ssize_t put = ::send(fd, b, n, flags);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return false;
    b += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

inline bool send_message(int fd, Kind kind, std::span<const uint8_t> body, Deadline* deadline = nullptr) {
  const Header h{magic, static_cast<uint32_t>(kind), body.size()};
  return write_all(fd, &h, sizeof h, deadline) && write_all(fd, body.data(), body.size(), deadline);
}
// The next message; false at the end of the conversation, on a short
// read, for a header that is not one (wrong magic, a body past
// max_body), or when the deadline passed.
inline bool receive_message(int fd, Kind& kind, std::vector<uint8_t>& body, Deadline* deadline = nullptr) {
  Header h{};
  if (!read_exact(fd, &h, sizeof h, deadline) || h.magic != magic || h.size > max_body) return false;
  kind = static_cast<Kind>(h.kind);
  body.resize(h.size);
  return read_exact(fd, body.data(), body.size(), deadline);
}

}  // namespace wasm::detail::wire
