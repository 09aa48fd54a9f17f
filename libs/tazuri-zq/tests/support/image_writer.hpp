// A test-only writer of zq program images. No image producer exists on this
// computer, so the tests build their fixtures here: a valid image by
// default, and a knob for each rule a test wants to break.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <base/sha256.hpp>
#include <zstd.h>

namespace zq_test {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// Writes the bytes of program images and source maps from plain values, so that a test can state
// one fault and keep the rest valid. Small encoders for numbers, names and records are joined with
// + into larger pieces. A Section yields both its table entry and its stored bytes, and
// ImageBuilder puts the entries in the header and the stored bytes after it. Nothing is checked on
// the way, so contradictions set by a test reach the file as they are.
inline Bytes leb(std::uint64_t value) {
  Bytes out;
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    // The high bit says that more bytes follow: 65536 becomes 80 80 04, and 0 is still one byte.
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
  return out;
}

inline Bytes sleb(std::int64_t value) {
  Bytes out;
  while (true) {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    // The last byte is reached when what remains is only sign and bit 6 of this byte shows the
    // same sign. So -1 is 7f alone, but 64 needs c0 00, since 40 alone would read back as -64.
    const bool done = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
    if (!done) byte |= 0x80;
    out.push_back(byte);
    if (done) return out;
  }
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bytes is a standard vector, so argument-dependent look-up does not find these operators; callers
// outside this namespace need its using directive.
inline Bytes& operator+=(Bytes& a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

inline Bytes name(std::string_view s) { return leb(s.size()) + text(s); }

inline Digest sha256(std::span<const std::uint8_t> bytes) { return ::base::sha256(bytes); }

inline Bytes zstd(std::span<const std::uint8_t> bytes, int level = 3) {
  // The bound is the largest size a compressed result can have, so room cannot run out; the resize
  // then cuts the buffer to the real length.
  Bytes out(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  out.resize(n);
  return out;
}

inline Bytes record(std::uint8_t tag, const Bytes& content) { return Bytes{tag} + leb(content.size()) + content; }

inline Bytes magic() { return {0x89, 0x5A, 0x51, 0x31, 0x0D, 0x0A, 0x1A, 0x0A}; }

// Magic, header length and the given header bytes, then `rest`.
inline Bytes wrap(const Bytes& header, const Bytes& rest = {}) { return magic() + leb(header.size()) + header + rest; }

struct Section {
  std::uint8_t kind = 1;
  std::string name = "program";
  std::uint8_t storage = 0;
  std::uint8_t flags = 0;
  Bytes content = text("program module bytes");
  // Knobs: what the table claims and what the file holds, when they are to
  // differ from the truth.
  std::optional<std::uint64_t> size;
  // Changes only the table's claim; build() still writes all the stored bytes.
  std::optional<std::uint64_t> stored_size;
  std::optional<Digest> digest;
  // Replaces the bytes in the file. The default digest and size still come from the content, which
  // is how a test makes the two disagree.
  std::optional<Bytes> stored;

  Bytes stored_bytes() const {
    if (stored) return *stored;
    return storage == 1 ? zstd(content) : content;
  }
  // The size and digest describe the content before compression, and the stored size describes the
  // bytes in the file.
  Bytes entry() const {
    const Bytes file = stored_bytes();
    const Digest d = digest ? *digest : sha256(content);
    Bytes out{kind};
    out += name_bytes();
    out.push_back(storage);
    out.push_back(flags);
    out += leb(size ? *size : content.size());
    out += leb(stored_size ? *stored_size : file.size());
    out.insert(out.end(), d.begin(), d.end());
    return out;
  }
  // The qualification is needed because the member called name hides the function.
  Bytes name_bytes() const { return zq_test::name(name); }
};

inline Section module(std::string name, Bytes content = text("module bytes")) {
  Section s;
  s.name = std::move(name);
  s.content = std::move(content);
  return s;
}

// Sets flag 1, which module() leaves at 0.
inline Section lazy(std::uint8_t kind, std::string name, Bytes content = text("lazy bytes")) {
  Section s;
  s.kind = kind;
  s.name = std::move(name);
  s.flags = 1;
  s.content = std::move(content);
  return s;
}

// A valid image unless a test changes it: world "cli", interface version
// "1", memory 1/1/65536, and one module section "program".
class ImageBuilder {
public:
  ImageBuilder() {
    set_text(129, "cli");
    set_text(130, "1");
    set(132, leb(1) + leb(1) + leb(65536));
    sections.push_back(module("program"));
  }

  // Replaces an earlier record with the same tag, and returns the builder so that calls can be
  // chained.
  ImageBuilder& set(std::uint8_t tag, Bytes content) {
    records[tag] = std::move(content);
    return *this;
  }
  ImageBuilder& set_text(std::uint8_t tag, std::string_view s) { return set(tag, text(s)); }
  ImageBuilder& drop(std::uint8_t tag) {
    records.erase(tag);
    return *this;
  }
  ImageBuilder& requirements(const std::vector<std::string>& names) {
    Bytes r = leb(names.size());
    for (const auto& n : names) r += name(n);
    return set(131, r);
  }

  Bytes section_table() const {
    Bytes table = leb(sections.size());
    for (const Section& s : sections) table += s.entry();
    return table;
  }

  Bytes header() const {
    std::map<std::uint8_t, Bytes> all = records;
    // A table set by hand under tag 133 wins over the built one, and no_table leaves the record
    // out. The work is done on a copy, so a later call sees changed sections.
    if (!all.count(133) && !no_table) all[133] = section_table();
    Bytes out;
    // The map iterates by tag, so records come out in ascending order however they were set.
    for (const auto& [tag, content] : all) out += record(tag, content);
    return out;
  }

  Bytes build() const {
    Bytes out = wrap(header());
    // Sections follow the header in table order without gaps; the table holds sizes but no
    // offsets.
    for (const Section& s : sections) out += s.stored_bytes();
    out += trailing;
    return out;
  }

  // One content for each tag, so repeated or unordered records have to be written with record()
  // and wrap().
  std::map<std::uint8_t, Bytes> records;
  std::vector<Section> sections;
  Bytes trailing;
  bool no_table = false;
};

// Source maps, written from steps as the format stores them.
struct MapEntry {
  // Offset, line and column are steps added to running values, while file is a plain index into
  // the file list.
  std::uint32_t offset_step = 1;
  std::uint32_t file = 0;
  std::int64_t line_step = 0;
  std::int64_t column_step = 0;
};
struct MapFunction {
  std::uint32_t index_step = 0;
  std::vector<MapEntry> entries;
};

// One file "a" and one function with the entry {1, 0, 1, 0} give 01 01 01 61 01 00 01 01 00 01 00.
inline Bytes source_map(const std::vector<std::string>& files, const std::vector<MapFunction>& functions) {
  Bytes out{1};
  out += leb(files.size());
  for (const auto& f : files) out += name(f);
  out += leb(functions.size());
  for (const auto& fn : functions) {
    out += leb(fn.index_step);
    out += leb(fn.entries.size());
    for (const auto& e : fn.entries) out += leb(e.offset_step) + leb(e.file) + sleb(e.line_step) + sleb(e.column_step);
  }
  return out;
}

}  // namespace zq_test
