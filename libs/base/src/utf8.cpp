// UTF-8 checks, decoding, repair and encoding: the one set every library
// and the application share.
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace base {

// Gives the byte count of the well-formed sequence that starts at `at`, or 0 when it is malformed
// or cut off. `at` must be below bytes.size(), because the lead byte is read unchecked.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = b(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // Leads 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and
  // those above 0xF4 pass U+10FFFF, so these reach the last branch and give 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF above
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a cut sequence.
  if (bytes.size() - at < length) return 0;
  if (b(at + 1) < low || b(at + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (b(at + k) < 0x80 || b(at + k) > 0xBF) return 0;
  return length;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, the common case, thirty-two and then eight bytes at a
    // time: guests and peers hand over long strings that are mostly ASCII.
    while (i + 32 <= bytes.size()) {
      std::uint64_t words[4];
      std::memcpy(words, bytes.data() + i, 32);
      // A byte outside ASCII has its top bit set, so one mask over the merged words tests 32
      // bytes. On a hit `i` stays put and the smaller steps below find the byte.
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) != 0) break;
      i += 32;
    }
    if (i == bytes.size()) break;  // the runs reached the end
    if (i + 8 <= bytes.size()) {
      // Copied rather than read through a cast pointer, since `i` may not be aligned for a 64-bit
      // load.
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// A malformed byte decodes as the replacement character with length 1, so loops that step by
// `length` keep moving and try again at the next byte.
Utf8Char decode_utf8(std::string_view bytes, std::size_t at) {
  const std::size_t length = utf8_sequence_length(bytes, at);
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[at + i])); };
  switch (length) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    // For E2 82 AC this joins 0x2000, 0x80 and 0x2C into U+20AC.
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    case 4: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    default: return {replacement_character, 1};
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      // One replacement for each bad byte: a cut E2 82 becomes two of them, so the result can
      // outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Has to precede the branches below, which would encode a surrogate as three bytes that
  // utf8_sequence_length rejects.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = replacement_character;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += decode_utf8(text, i).length;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < max_chars && end < text.size(); ++n) end += decode_utf8(text, end).length;
  return text.substr(0, end);
}

std::string_view utf8_suffix(std::string_view text, std::size_t max_chars) {
  const std::size_t count = utf8_length(text);
  // Also keeps count - max_chars below from wrapping round.
  if (count <= max_chars) return text;
  std::size_t start = 0;
  for (std::size_t n = 0; n < count - max_chars; ++n) start += decode_utf8(text, start).length;
  return text.substr(start);
}

std::string_view utf8_byte_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + decode_utf8(text, end).length;
    // A character that straddles the limit is left out whole: "a" followed by a two-byte
    // character, with max_bytes 2, gives "a".
    if (next > max_bytes) break;
    end = next;
  }
  return text.substr(0, end);
}

}  // namespace base
