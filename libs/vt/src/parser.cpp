// The DEC VT500-series state machine, one case per state. Bytes that no state
// wants are dropped, so an unknown sequence is consumed whole and never
// reaches the screen as text.
#include "parser.hpp"

#include <cstring>

namespace vt {
namespace {

// Bytes become handler calls along two routes. feed() takes runs of text, CSI parameters and OSC
// payload in bulk and passes each remaining byte to byte(), which applies one transition. Both
// routes share state_, seq_ and payload_, so input may be split at any byte between calls. enter()
// clears what a new sequence must not inherit, while a plain assignment to state_ keeps what has
// been collected so far.
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr std::uint8_t kBel = 0x07;
constexpr char32_t kReplacement = 0xFFFD;

// These five classes do not overlap. DEL (0x7F) and bytes from 0x80 up belong to none of them, so
// each state must deal with those separately.
bool is_c0(std::uint8_t b) { return b < 0x20; }
bool is_intermediate(std::uint8_t b) { return b >= 0x20 && b <= 0x2F; }
bool is_param(std::uint8_t b) { return b >= 0x30 && b <= 0x3B; }
bool is_marker(std::uint8_t b) { return b >= 0x3C && b <= 0x3F; }
bool is_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

// Length of the leading run of printable ASCII, eight bytes at a time: a
// byte is outside 0x20..0x7E when it is < 0x20, == 0x7F or has bit 7 set.
std::size_t printable_run(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* q = p;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    // The subtraction can borrow into the next higher byte and flag it falsely, but only when a
    // lower byte really was below 0x20. The test asks only whether any byte is flagged, so the
    // result holds, and the byte loop below finds the exact end.
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;  // high bit set where byte < 0x20 (or >= 0x80)
    const std::uint64_t del = ((w ^ (kOnes * 0x7F)) - kOnes) & ~(w ^ (kOnes * 0x7F));  // byte == 0x7F
    if (((below_space | del | w) & kHigh) != 0) break;
    q += 8;
  }
  while (q < end && *q >= 0x20 && *q < 0x7F) ++q;
  return static_cast<std::size_t>(q - p);
}

// Decodes complete, valid multi-byte UTF-8 sequences from p; returns where
// it stopped.
const std::uint8_t* decode_utf8_run(const std::uint8_t* p, const std::uint8_t* end, ParserHandler& h) {
  while (p < end) {
    const std::uint8_t b = *p;
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      // Breaking before p moves leaves it on the lead byte, so the caller can hand an incomplete
      // or bad sequence to the byte-wise decoder from its start.
      if (end - p < 2 || (p[1] & 0xC0) != 0x80) break;
      cp = (static_cast<char32_t>(b & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) break;
      // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would be
      // a surrogate.
      if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] > 0x9F)) break;
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
      cp = (static_cast<char32_t>(b & 0x0F) << 12) | (static_cast<char32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) break;
      // F0 needs 90 or more to reach U+10000, and F4 allows at most 8F to stay within U+10FFFF.
      if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] > 0x8F)) break;
      cp = (static_cast<char32_t>(b & 0x07) << 18) | (static_cast<char32_t>(p[1] & 0x3F) << 12) |
           (static_cast<char32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      p += 4;
    } else {
      break;
    }
    h.print(cp);
  }
  return p;
}

}  // namespace

void Parser::reset() {
  // An unfinished string or character is discarded without any handler call. The other utf8_
  // fields may stay stale because the next lead byte sets them again.
  state_ = State::Ground;
  clear_sequence();
  payload_.clear();
  payload_overflow_ = false;
  utf8_need_ = 0;
}

void Parser::clear_sequence() {
  seq_ = Sequence{};
  param_started_ = false;
  params_full_ = false;
}

void Parser::enter(State s) {
  state_ = s;
  switch (s) {
    case State::Escape:
    case State::CsiEntry:
    case State::DcsEntry:
      clear_sequence();
      break;
    case State::OscString:
    // seq_ is left alone here: the DCS header collected before the payload is still needed by
    // dcs_dispatch.
    case State::DcsPassthrough:
      payload_.clear();
      payload_overflow_ = false;
      break;
    default:
      break;
  }
}

void Parser::collect(std::uint8_t b) {
  if (seq_.intermediate_count < kMaxIntermediates) {
    seq_.intermediates[seq_.intermediate_count++] = b;
  } else {
    // The extra byte is lost but the flag remains, and the final byte then suppresses the
    // dispatch, so a truncated sequence cannot pass for a known one.
    seq_.intermediates_overflow = true;
  }
}

void Parser::param(std::uint8_t b) {
  Params& p = seq_.params;
  // The first byte opens value 0 even when it is a separator, so ";5" yields 0 and 5.
  if (!param_started_) {
    param_started_ = true;
    p.count = 1;
    p.value[0] = 0;
  }
  if (b == ';' || b == ':') {
    if (p.count < kMaxParams) {
      p.value[p.count] = 0;
      // The bit belongs to the value being opened: "4:3" gives values 4 and 3 with bit 1 set.
      // count is below kMaxParams here, which keeps the shift within 32 bits.
      if (b == ':') p.sub_mask |= 1u << p.count;
      ++p.count;
    } else {
      params_full_ = true;  // later values are dropped
    }
    return;
  }
  // Without this, digits after a dropped separator would be appended to the last kept value.
  if (params_full_) return;
  // At most 65,535 * 10 + 9 = 655,359, which fits 32 bits; the clamp must come before the
  // narrowing to 16.
  std::uint32_t v = p.value[p.count - 1] * 10u + (b - '0');
  if (v > kMaxParamValue) v = kMaxParamValue;
  p.value[p.count - 1] = static_cast<std::uint16_t>(v);
}

void Parser::string_put(std::uint8_t b, std::size_t cap) {
  if (payload_overflow_) return;
  // A payload of exactly cap bytes is accepted; the next byte discards it all, and the flag makes
  // the remaining bytes be ignored.
  if (payload_.size() >= cap) {
    payload_overflow_ = true;
    payload_.clear();
    return;
  }
  payload_.push_back(static_cast<char>(b));
}

// Must run before enter(), because state_ decides which handler gets the payload. The handler
// receives a view of payload_, which is cleared right after the call.
void Parser::finish_string(ParserHandler& h) {
  if (!payload_overflow_) {
    if (state_ == State::OscString) {
      h.osc_dispatch(payload_);
    } else if (state_ == State::DcsPassthrough) {
      h.dcs_dispatch(seq_, payload_);
    }
  }
  payload_.clear();
  payload_overflow_ = false;
}

void Parser::flush_utf8(ParserHandler& h) {
  if (utf8_need_ != 0) {
    // A character cut short yields one U+FFFD, however many of its bytes had arrived.
    utf8_need_ = 0;
    h.print(kReplacement);
  }
}

void Parser::utf8_byte(std::uint8_t b, ParserHandler& h) {
  if (utf8_need_ == 0) {
    if (b >= 0xC2 && b <= 0xDF) {
      utf8_cp_ = b & 0x1F;
      utf8_need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      utf8_cp_ = b & 0x0F;
      utf8_need_ = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      utf8_cp_ = b & 0x07;
      utf8_need_ = 3;
    } else {
      h.print(kReplacement);  // stray continuation byte or impossible lead
      return;
    }
    utf8_lead_ = b;
    utf8_first_ = true;
    return;
  }
  // Reached only with a character pending. The range check below applies to its first continuation
  // byte alone; later ones need only the 10xxxxxx form.
  bool ok = (b & 0xC0) == 0x80;
  if (ok && utf8_first_) {
    // Reject overlong forms, surrogates and code points above U+10FFFF at
    // the first continuation byte, as the decoding rules require.
    if (utf8_lead_ == 0xE0) ok = b >= 0xA0;
    else if (utf8_lead_ == 0xED) ok = b <= 0x9F;
    else if (utf8_lead_ == 0xF0) ok = b >= 0x90;
    else if (utf8_lead_ == 0xF4) ok = b <= 0x8F;
  }
  if (!ok) {
    utf8_need_ = 0;
    h.print(kReplacement);
    // utf8_need_ is already 0, so this recurses only once. E2 82 C3 prints one U+FFFD and starts a
    // new character at C3; E0 80 prints two, since 80 is then a stray byte.
    byte(b, h);  // the byte starts something new
    return;
  }
  utf8_first_ = false;
  utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
  if (--utf8_need_ == 0) h.print(utf8_cp_);
}

void Parser::feed(std::string_view bytes, ParserHandler& h) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // With a character pending the fast path must wait, or the following text would be printed
    // ahead of the U+FFFD for the broken character.
    if (state_ == State::Ground && utf8_need_ == 0) {
      const std::size_t n = printable_run(p, end);
      if (n != 0) {
        h.print_ascii({reinterpret_cast<const char*>(p), n});
        p += n;
        continue;
      }
      // Whole, valid UTF-8 sequences decode here; anything else (a sequence
      // split across writes, bad bytes) takes the byte-wise decoder.
      const auto* q = decode_utf8_run(p, end, h);
      if (q != p) {
        p = q;
        continue;
      }
    } else if (state_ == State::CsiParam || state_ == State::CsiEntry) {
      // Parameter bytes in a tight loop: digits accumulate here, separators
      // go through param().
      const auto* q = p;
      while (q < end && is_param(*q)) {
        // Before the first parameter byte count is 0 and count - 1 would be no valid index, so
        // that byte goes through param(). For "120", param() stores 1 and the inner loop makes it
        // 12, then 120.
        if (*q <= '9' && param_started_ && !params_full_) {
          std::uint16_t& slot = seq_.params.value[seq_.params.count - 1];
          std::uint32_t v = slot;
          while (q < end && *q >= '0' && *q <= '9') {
            v = v * 10u + (*q++ - '0');
            if (v > kMaxParamValue) v = kMaxParamValue;
          }
          slot = static_cast<std::uint16_t>(v);
        } else {
          param(*q++);
        }
      }
      if (q != p) {
        // Leaving CsiEntry matters even for a single digit: a private marker is accepted only in
        // that state.
        state_ = State::CsiParam;
        p = q;
        continue;
      }
    } else if (state_ == State::OscString && !payload_overflow_) {
      // Bulk-copy the payload up to the next control byte.
      const auto* q = p;
      while (q < end && *q >= 0x20) ++q;
      if (q != p) {
        const std::size_t n = static_cast<std::size_t>(q - p);
        // The limit matches string_put(), so the outcome does not depend on which route the bytes
        // took.
        if (payload_.size() + n > kMaxOscBytes) {
          payload_overflow_ = true;
          payload_.clear();
        } else {
          payload_.append(reinterpret_cast<const char*>(p), n);
        }
        p = q;
        continue;
      }
    }
    byte(*p++, h);
  }
}

void Parser::byte(std::uint8_t b, ParserHandler& h) {
  // Transitions from anywhere.
  if (b == kEsc || b == kCan || b == kSub) {
    // Comes first so that the U+FFFD for a broken character precedes the effect of the control.
    flush_utf8(h);
    if (b == kEsc) {
      // ESC ends a string (the ST that follows is consumed by Escape).
      if (state_ == State::OscString || state_ == State::DcsPassthrough) finish_string(h);
      enter(State::Escape);
    } else {
      // CAN and SUB abandon a string: its payload is thrown away undispatched, whereas ESC
      // delivers it.
      payload_.clear();
      payload_overflow_ = false;
      h.execute(b);
      enter(State::Ground);
    }
    return;
  }

  switch (state_) {
    case State::Ground:
      if (b >= 0x80) {
        utf8_byte(b, h);
      } else if (utf8_need_ != 0) {
        flush_utf8(h);
        // The pending character is gone now, so this second pass handles b as ordinary input.
        byte(b, h);
      } else if (is_c0(b)) {
        h.execute(b);
      } else if (b != 0x7F) {
        const char c = static_cast<char>(b);
        // feed() takes printable runs itself, so this serves a character that interrupted a UTF-8
        // sequence. The view points at a local and ends with the call.
        h.print_ascii({&c, 1});
      }
      return;

    case State::Escape:
      if (is_c0(b)) {
        // A control inside an escape sequence acts at once, and the sequence then carries on
        // unchanged.
        h.execute(b);
      } else if (is_intermediate(b)) {
        collect(b);
        // Assigned directly, since the byte just collected must survive until the final one.
        state_ = State::EscapeIntermediate;
      } else if (b == '[') {
        enter(State::CsiEntry);
      } else if (b == ']') {
        enter(State::OscString);
      } else if (b == 'P') {
        enter(State::DcsEntry);
      } else if (b == 'X' || b == '^' || b == '_') {
        enter(State::SosPmApcString);
      } else if (b >= 0x30 && b <= 0x7E) {
        seq_.final = b;
        h.esc_dispatch(seq_);
        enter(State::Ground);
      } else if (b >= 0x80) {
        enter(State::Ground);
      }
      return;

    case State::EscapeIntermediate:
      if (is_c0(b)) {
        h.execute(b);
      } else if (is_intermediate(b)) {
        collect(b);
      } else if (b >= 0x30 && b <= 0x7E) {
        seq_.final = b;
        if (!seq_.intermediates_overflow) h.esc_dispatch(seq_);
        enter(State::Ground);
      } else if (b >= 0x80) {
        enter(State::Ground);
      }
      return;

    case State::CsiEntry:
    case State::CsiParam:
    case State::CsiIntermediate:
      if (is_c0(b)) {
        h.execute(b);
      } else if (is_final(b)) {
        seq_.final = b;
        if (!seq_.intermediates_overflow) h.csi_dispatch(seq_);
        enter(State::Ground);
      } else if (is_intermediate(b)) {
        collect(b);
        state_ = State::CsiIntermediate;
      } else if (state_ == State::CsiIntermediate || b >= 0x7F) {
        if (b != 0x7F) state_ = State::CsiIgnore;  // parameter after intermediate, or 8-bit byte
      } else if (is_param(b)) {
        param(b);
        state_ = State::CsiParam;
      } else if (is_marker(b)) {
        // A marker counts only as the first byte: "?25h" dispatches marker '?', value 25 and final
        // 'h', while "1?" leads to CsiIgnore.
        if (state_ == State::CsiEntry) {
          seq_.marker = b;
          state_ = State::CsiParam;
        } else {
          state_ = State::CsiIgnore;
        }
      }
      return;

    case State::CsiIgnore:
      if (is_c0(b)) h.execute(b);
      else if (is_final(b)) enter(State::Ground);
      return;

    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsIntermediate:
      if (is_final(b)) {
        seq_.final = b;
        // The final byte ends only the header; dispatch waits until ESC closes the payload.
        enter(seq_.intermediates_overflow ? State::DcsIgnore : State::DcsPassthrough);
      } else if (is_intermediate(b)) {
        collect(b);
        state_ = State::DcsIntermediate;
      } else if (is_c0(b) || b == 0x7F) {
        // ignored inside a DCS header
      } else if (state_ == State::DcsIntermediate || b >= 0x80) {
        state_ = State::DcsIgnore;
      } else if (is_param(b)) {
        param(b);
        state_ = State::DcsParam;
      } else if (is_marker(b)) {
        if (state_ == State::DcsEntry) {
          seq_.marker = b;
          state_ = State::DcsParam;
        } else {
          state_ = State::DcsIgnore;
        }
      }
      return;

    case State::DcsPassthrough:
      // Control bytes, BEL included, are payload here; only ESC, CAN and SUB leave this state.
      if (b != 0x7F) string_put(b, kMaxDcsBytes);
      return;

    case State::OscString:
      // BEL ends an OSC string as ESC does; other controls are dropped from the payload.
      if (b == kBel) {
        finish_string(h);
        enter(State::Ground);
      } else if (!is_c0(b)) {
        string_put(b, kMaxOscBytes);
      }
      return;

    case State::DcsIgnore:
    case State::SosPmApcString:
      // Everything is swallowed until ESC, CAN or SUB, which are handled before the switch.
      return;
  }
}

}  // namespace vt
