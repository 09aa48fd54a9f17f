#include "width.hpp"

#include <algorithm>
#include <iterator>

namespace vt {
namespace {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

#include "width_tables.inc"

template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t cp) {
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(table) && cp <= std::prev(it)->hi;
}

}  // namespace

int char_width(char32_t cp) {
  if (cp < 0x300) return 1;  // Latin and the like: no table walk
  // The big ideograph and syllable blocks, wide throughout: the common case
  // for CJK text skips the tables.
  if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x3400 && cp <= 0x4DBF)) return 2;
  if (in_table(kZeroWidth, cp)) return 0;
  if (cp >= 0x1100 && in_table(kDoubleWidth, cp)) return 2;
  return 1;
}

}  // namespace vt
