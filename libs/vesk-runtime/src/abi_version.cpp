// Reading the ABI version a manifest names.
#include "abi.hpp"

#include <base/white_space.hpp>
#include <charconv>

#include "text.hpp"

namespace vesk {

// Reads the ABI version as a signed 32-bit number, checking the sign and digits by hand before
// converting, so "vesk-abi/1" gives 1 and "1x" or a number out of range gives nothing.
std::optional<int32_t> parse_abi_version(std::string_view text) {
  if (size_t slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  text = ::base::trim_white_space(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // std::from_chars takes a minus but no plus, so the plus goes; "+-1" already failed the digit
  // check.
  if (text[0] == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vesk
