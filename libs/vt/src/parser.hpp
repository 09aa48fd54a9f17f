// The DEC VT500-series escape-sequence state machine. It owns no screen: it
// turns bytes into calls on a ParserHandler. UTF-8 decoding, parameter
// collection and OSC/DCS buffering across writes happen here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "limits.hpp"

namespace vt {

// CSI (and DCS header) parameters. A value of 0 also stands for "omitted";
// operations apply their own default for it.
struct Params {
  std::array<std::uint16_t, kMaxParams> value{};
  std::uint32_t sub_mask = 0;  // bit i: value i followed a ':' (a sub-parameter)
  std::uint8_t count = 0;

  std::uint16_t at(std::size_t i, std::uint16_t fallback = 0) const {
    return i < count ? value[i] : fallback;
  }
  // The value, or `fallback` when it is omitted or 0 (the usual count rule).
  std::uint16_t count_or(std::size_t i, std::uint16_t fallback) const {
    const std::uint16_t v = at(i);
    return v == 0 ? fallback : v;
  }
  bool is_sub(std::size_t i) const { return i < count && (sub_mask >> i) & 1u; }
};
static_assert(kMaxParams <= 32, "sub_mask has one bit per parameter");

struct Sequence {
  Params params;
  std::uint8_t marker = 0;  // private marker '<' '=' '>' '?', or 0
  std::array<std::uint8_t, kMaxIntermediates> intermediates{};
  std::uint8_t intermediate_count = 0;
  bool intermediates_overflow = false;  // more than kMaxIntermediates: matches nothing
  std::uint8_t final = 0;

  std::uint8_t intermediate() const { return intermediate_count == 1 ? intermediates[0] : 0; }
};

class ParserHandler {
 public:
  virtual ~ParserHandler() = default;
  // A run of printable ASCII (0x20..0x7E), the fast path.
  virtual void print_ascii(std::string_view run) = 0;
  // One decoded character outside printable ASCII (U+FFFD for bad UTF-8).
  virtual void print(char32_t cp) = 0;
  // A C0 control.
  virtual void execute(std::uint8_t control) = 0;
  virtual void esc_dispatch(const Sequence& seq) = 0;
  virtual void csi_dispatch(const Sequence& seq) = 0;
  // Complete OSC payload without its terminator; never called for one that
  // overflowed kMaxOscBytes.
  virtual void osc_dispatch(std::string_view payload) = 0;
  // Complete DCS string: header in seq, payload without terminator.
  virtual void dcs_dispatch(const Sequence& seq, std::string_view payload) = 0;
};

class Parser {
 public:
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    DcsIgnore,
    OscString,
    SosPmApcString,
  };

  void feed(std::string_view bytes, ParserHandler& handler);
  void reset();
  State state() const { return state_; }

 private:
  void byte(std::uint8_t b, ParserHandler& handler);
  void utf8_byte(std::uint8_t b, ParserHandler& handler);
  void flush_utf8(ParserHandler& handler);
  void enter(State s);
  void clear_sequence();
  void collect(std::uint8_t b);
  void param(std::uint8_t b);
  void finish_string(ParserHandler& handler);
  void string_put(std::uint8_t b, std::size_t cap);

  State state_ = State::Ground;
  Sequence seq_;
  bool param_started_ = false;
  bool params_full_ = false;
  std::string payload_;  // OSC or DCS string, capped
  bool payload_overflow_ = false;

  // UTF-8 decoder state for the ground state.
  char32_t utf8_cp_ = 0;
  std::uint8_t utf8_need_ = 0;
  std::uint8_t utf8_lead_ = 0;
  bool utf8_first_ = false;
};

}  // namespace vt
