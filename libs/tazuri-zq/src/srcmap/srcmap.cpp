// Version-1 source maps: files, then functions with entries whose code
// offset, line and column are steps from a running value that never resets.
#include <tazuri_zq/srcmap.hpp>

#include <algorithm>

#include <tazuri_zq/detail/text.hpp>
#include <tazuri_zq/leb128.hpp>

namespace tazuri_zq {

namespace {

// Turns the bytes of a source map into a SourceMap and finds the source position for a code offset
// in it. read_source_map picks the section, lets read_section decode it and check its digest, and
// hands the bytes to parse_source_map, which pulls numbers through a MapReader. The parser lets
// through only function indexes and code offsets that ascend strictly, and source_position relies
// on that order for its two binary searches.
constexpr std::uint64_t max_u32 = 0xffffffffu;

std::unexpected<ImageError> damaged(std::string sentence) {
  return std::unexpected(ImageError{"the program's source map is damaged: " + sentence, zq_bad_srcmap});
}

// A cursor over borrowed bytes, which must outlive it. The position moves only after a number has
// passed its checks.
class MapReader {
public:
  explicit MapReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }

  // Reads an unsigned number of at most 32 bits, so the cast loses nothing. NotShortest leaves the
  // switch for the refusal at the end.
  ImageResult<std::uint32_t> number(std::string_view label) {
    const LebRead read = read_uleb(bytes_.subspan(pos_), 32);
    switch (read.outcome) {
      case LebOutcome::Ok:
        pos_ += read.length;
        return static_cast<std::uint32_t>(read.value);
      case LebOutcome::EndsEarly: return damaged("it ends early");
      case LebOutcome::TooLarge: return damaged("a " + std::string(label) + " is too large");
      case LebOutcome::NotShortest: break;
    }
    return damaged("a " + std::string(label) + " is not in its shortest form");
  }

  // Reads a signed LEB128 number of up to 64 bits. The single byte 0x7f gives 127 with `bits` at
  // 7; its 0x40 bit is set, so every bit from 7 up is filled with ones and the result is -1.
  ImageResult<std::int64_t> delta(std::string_view label) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    std::uint8_t byte = 0;
    do {
      // Ten bytes carry 70 bits, enough for 64, so an eleventh is refused.
      if (7 * i >= 70) return damaged("a " + std::string(label) + " is too large");
      if (pos_ + i >= bytes_.size()) return damaged("it ends early");
      byte = bytes_[pos_ + i];
      if (7 * i < 64) value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      ++i;
    } while (byte & 0x80);
    const unsigned bits = static_cast<unsigned>(7 * i);
    // Sign extension is needed only when fewer than 64 bits were read; a shift by 64 or more would
    // be undefined.
    if (bits < 64 && (byte & 0x40)) value |= ~std::uint64_t{0} << bits;
    const auto signed_value = static_cast<std::int64_t>(value);
    // The bytes must be exactly the shortest signed encoding of the value.
    std::uint8_t fresh[10];
    std::size_t length = 0;
    std::int64_t rest = signed_value;
    while (true) {
      std::uint8_t b = rest & 0x7f;
      rest >>= 7;
      // Done when the rest is pure sign and the 0x40 bit agrees with it. The value 64 needs two
      // bytes, c0 00, because 40 alone would read back as -64.
      const bool done = (rest == 0 && !(b & 0x40)) || (rest == -1 && (b & 0x40));
      if (!done) b |= 0x80;
      fresh[length++] = b;
      if (done) break;
    }
    // The lengths are compared first, so std::equal stays within the bytes already read. For
    // example, 80 00 decodes to 0, whose encoding is the single byte 00, and is refused.
    if (length != i || !std::equal(fresh, fresh + length, bytes_.begin() + static_cast<std::ptrdiff_t>(pos_))) {
      return damaged("a " + std::string(label) + " is not in its shortest form");
    }
    pos_ += i;
    return signed_value;
  }

  // The caller must make sure that `n` is at most remaining(); nothing is checked here.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto view = bytes_.subspan(pos_, n);
    pos_ += n;
    return view;
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Adds a signed step to a running value that must stay within 32 bits.
bool apply_map_delta(std::uint32_t& running, std::int64_t delta) {
  // 128 bits, because a step near the top of the 64-bit range plus `running` would overflow a
  // signed 64-bit sum.
  const __int128 sum = static_cast<__int128>(running) + delta;
  if (sum < 0 || sum > static_cast<__int128>(max_u32)) return false;
  running = static_cast<std::uint32_t>(sum);
  return true;
}

}  // namespace

ImageResult<SourceMap> parse_source_map(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return damaged("it ends early");
  // The version is checked before anything else is read, so a newer layout is reported as newer
  // and not as damaged.
  if (bytes[0] != 1) {
    return std::unexpected(ImageError{"the program image was made for a newer system: its source map is version " +
                                          std::to_string(bytes[0]) + ", and this computer reads version 1",
                                      zq_unknown_field});
  }
  MapReader reader(bytes.subspan(1));
  SourceMap map;
  auto file_count = reader.number("file count");
  if (!file_count) return std::unexpected(file_count.error());
  if (*file_count > 65536) return damaged("it names " + std::to_string(*file_count) + " files; a map may name at most 65536");
  // No list gets more room up front than the remaining bytes could fill.
  map.files.reserve(std::min<std::size_t>(*file_count, reader.remaining() / 2));
  for (std::uint32_t i = 0; i < *file_count; ++i) {
    auto length = reader.number("file name length");
    if (!length) return std::unexpected(length.error());
    if (*length < 1 || *length > 1024) return damaged("a file name is " + std::to_string(*length) + " bytes; a name is 1 to 1024");
    // Guards take(), which does not check its length.
    if (*length > reader.remaining()) return damaged("it ends early");
    const auto name = reader.take(*length);
    if (!detail::is_utf8(name)) return damaged("a file name is not UTF-8");
    std::string text(reinterpret_cast<const char*>(name.data()), name.size());
    for (std::size_t pos = 0; pos < text.size();) {
      if (detail::is_control(detail::next_scalar(text, pos))) return damaged("a file name has a control character in it");
    }
    map.files.push_back(std::move(text));
  }
  auto function_count = reader.number("function count");
  if (!function_count) return std::unexpected(function_count.error());
  // A function takes at least 6 bytes: its index, its entry count and one entry of four one-byte
  // numbers.
  map.functions.reserve(std::min<std::size_t>(*function_count, reader.remaining() / 6));
  // The lowest index the next function may have. Steps 5, 0, 2 give the indexes 5, 6 and 9, so
  // indexes ascend without repeats. 64 bits keep the sum from wrapping before the range test.
  std::uint64_t base = 0;
  // Declared outside the function loop because the values carry over from one function to the
  // next.
  std::uint32_t offset = 0, line = 0, column = 0;
  for (std::uint32_t f = 0; f < *function_count; ++f) {
    auto step = reader.number("function index");
    if (!step) return std::unexpected(step.error());
    const std::uint64_t index = base + *step;
    if (index > max_u32) return damaged("a function index is out of range");
    base = index + 1;
    auto entry_count = reader.number("entry count");
    if (!entry_count) return std::unexpected(entry_count.error());
    if (*entry_count == 0) return damaged("function " + std::to_string(index) + " has no entries");
    SourceMapFunction function;
    function.index = static_cast<std::uint32_t>(index);
    function.entries.reserve(std::min<std::size_t>(*entry_count, reader.remaining() / 4));
    for (std::uint32_t e = 0; e < *entry_count; ++e) {
      auto offset_step = reader.number("code offset");
      if (!offset_step) return std::unexpected(offset_step.error());
      // Offsets must grow with each entry, also across functions. The running value starts at 0,
      // so the smallest offset a map can hold is 1.
      if (*offset_step == 0) return damaged("two entries share a code offset in function " + std::to_string(index));
      if (static_cast<std::uint64_t>(offset) + *offset_step > max_u32) return damaged("a code offset is out of range");
      offset += *offset_step;
      auto file = reader.number("file index");
      if (!file) return std::unexpected(file.error());
      if (*file >= *file_count) {
        return damaged("an entry names file " + std::to_string(*file) + ", and the map names " + std::to_string(*file_count));
      }
      auto line_step = reader.delta("line");
      if (!line_step) return std::unexpected(line_step.error());
      if (!apply_map_delta(line, *line_step)) return damaged("a line is out of range");
      auto column_step = reader.delta("column");
      if (!column_step) return std::unexpected(column_step.error());
      if (!apply_map_delta(column, *column_step)) return damaged("a column is out of range");
      function.entries.push_back(SourceMapEntry{offset, *file, line, column});
    }
    map.functions.push_back(std::move(function));
  }
  if (reader.remaining() != 0) return damaged("it has bytes after its last function");
  return map;
}

// Tells three outcomes apart: an error for a damaged map, an empty optional when the image has
// none, and the map itself, which owns its strings and does not need the section's bytes any more.
ImageResult<std::optional<SourceMap>> read_source_map(const ProgramImage& image) {
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const SectionEntry& s = image.sections[i];
    if (s.kind != SectionKind::SourceMap || s.name != "srcmap") continue;
    auto bytes = read_section(image, i);
    if (!bytes) return std::unexpected(bytes.error());
    auto map = parse_source_map(bytes->bytes());
    if (!map) return std::unexpected(map.error());
    return std::optional<SourceMap>(std::move(*map));
  }
  return std::optional<SourceMap>();
}

// An entry covers the code from its offset up to the next entry. With entries at 10, 20 and 30,
// offset 25 finds 30 as the first one after it and steps back to 20; offset 5 lies before the
// first entry and gives nothing. An offset past the last entry still resolves to that last entry.
std::optional<SourcePosition> source_position(const SourceMap& map, std::uint32_t function_index, std::uint32_t code_offset) {
  const auto function = std::lower_bound(map.functions.begin(), map.functions.end(), function_index,
                                         [](const SourceMapFunction& f, std::uint32_t index) { return f.index < index; });
  if (function == map.functions.end() || function->index != function_index) return std::nullopt;
  const auto after = std::upper_bound(function->entries.begin(), function->entries.end(), code_offset,
                                      [](std::uint32_t offset, const SourceMapEntry& e) { return offset < e.code_offset; });
  if (after == function->entries.begin()) return std::nullopt;
  const SourceMapEntry& entry = *(after - 1);
  if (entry.line == 0 || entry.file_index >= map.files.size()) return std::nullopt;
  return SourcePosition{map.files[entry.file_index], entry.line, entry.column};
}

}  // namespace tazuri_zq
