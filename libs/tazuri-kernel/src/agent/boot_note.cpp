// The boot note's text form, written and read leniently.
#include <tazuri_kernel/boot_note.hpp>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace {

// Turns a boot's kind, count and loss flag into one or two lines of text and back again. The
// writer picks its word by the kind's numeric value, so the order of this table has to match the
// enum. The reader is strict about the first line only: a wrong header or an unknown word gives
// nullopt, and so does "boot", while a damaged second line still yields a note.
constexpr std::string_view words[] = {"boot", "first", "reboot", "trap"};

bool space(char32_t c) { return ::base::is_white_space(c); }

// Steps by whole scalars, since a white space character may take several bytes. The views point
// into `text`, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t next = p;
    if (space(tazuri_zq::detail::next_scalar(text, next))) {
      p = next;
      continue;
    }
    const std::size_t start = p;
    while (p < text.size()) {
      std::size_t n = p;
      if (space(tazuri_zq::detail::next_scalar(text, n))) break;
      p = n;
    }
    out.push_back(text.substr(start, p - start));
  }
  return out;
}

}  // namespace

std::string write_boot_note(BootKind kind, std::uint32_t count, bool lost) {
  const std::uint32_t written = std::clamp<std::uint32_t>(count, 1, 10000);
  std::string text = "tazuri-boot-note 1 " + std::string(words[static_cast<std::size_t>(kind)]) + "\n";
  // With `lost` set, a count of 0 still gets its line and reads "count 1 lost 1".
  if (count < 2 && !lost) return text;
  return text + "count " + std::to_string(written) + " lost " + (lost ? "1" : "0") + "\n";
}

std::optional<BootNote> read_boot_note(std::span<const std::uint8_t> bytes) {
  const std::string text = tazuri_zq::detail::lossy_utf8(bytes);
  const std::size_t lf = text.find('\n');
  const std::string_view first = ::base::trim_white_space(std::string_view(text).substr(0, lf));
  if (first.size() < 18 || !first.starts_with("tazuri-boot-note 1")) return std::nullopt;
  const std::string_view word = ::base::trim_white_space(first.substr(18));
  BootNote note;
  if (word == "first") {
    note.kind = BootKind::First;
  } else if (word == "reboot") {
    note.kind = BootKind::Reboot;
  } else if (word == "trap") {
    note.kind = BootKind::Trap;
  } else {
    return std::nullopt;
  }
  if (lf == std::string::npos) return note;
  const std::string_view rest = std::string_view(text).substr(lf + 1);
  const std::string_view second = ::base::trim_white_space(rest.substr(0, rest.find('\n')));
  if (!second.starts_with("count ")) return note;
  const std::vector<std::string_view> w = split_words(second.substr(6));
  if (!w.empty()) {
    std::string_view digits = w[0];
    // from_chars takes no plus sign: "+3" reads as 3, while "++3" fails and leaves the count at
    // its default.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // 20000 comes down to 10000 and 0 goes up to 1, but a value above UINT32_MAX is ignored
    // altogether.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && value <= UINT32_MAX) {
      note.count = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, 1, 10000));
    }
  }
  note.lost = w.size() >= 3 && w[1] == "lost" && w[2] == "1";
  return note;
}

}  // namespace tazuri_kernel
