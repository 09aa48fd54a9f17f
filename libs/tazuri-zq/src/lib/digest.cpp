// The header digest: SHA-256 of a canonical re-encoding of the records that
// were read, with every section described as stored as is, so that an image
// and its compressed twin share one digest.
#include <tazuri_zq/image.hpp>

#include <algorithm>

#include <tazuri_zq/detail/text.hpp>

namespace tazuri_zq {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the shortest form, the only one take_varint accepts. 300 gives 0xac 0x02: the low seven
// bits with the "more" bit, then 2. The test comes at the end of the loop so that 0 still writes
// one byte.
void put_number(Bytes& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void put_name(Bytes& out, std::string_view text) {
  put_number(out, text.size());
  put_text(out, text);
}

// Puts a newline between lines but none after the last, unlike the sites record below, which ends
// every line with one.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Builds each record anew from the parsed fields, sorts by tag and hashes the result. The output
// must stay the same byte for byte: a change in order, in separators or in which empty records are
// left out gives existing images another digest.
Digest header_digest(const ProgramImage& image) {
  std::vector<std::pair<std::uint8_t, Bytes>> records;
  auto optional_text = [&](std::uint8_t tag, const std::optional<std::string>& text) {
    if (text) records.emplace_back(tag, text_bytes(*text));
  };
  optional_text(1, image.name);
  optional_text(2, image.version);
  if (image.producer) {
    Bytes bytes;
    for (const std::string& name : image.producer->names) put_name(bytes, name);
    bytes.insert(bytes.end(), image.producer->digest.begin(), image.producer->digest.end());
    records.emplace_back(3, std::move(bytes));
  }
  optional_text(4, image.summary);
  // A needs record that was present but says nothing is left out, so it counts the same as no
  // record. The actor record is treated alike, but a secrets list that is present and empty still
  // writes an empty record.
  if (image.needs && (!image.needs->entries.empty() || image.needs->dynamic)) {
    records.emplace_back(5, text_bytes(needs_record_text(*image.needs)));
  }
  optional_text(6, image.scope);
  optional_text(7, image.command_line);
  optional_text(8, image.routes);
  optional_text(9, image.minimum_executor);
  optional_text(10, image.rungs);
  if (image.actor && !image.actor->empty()) records.emplace_back(12, text_bytes(actor_record_text(*image.actor)));
  if (image.secrets) records.emplace_back(13, text_bytes(joined(*image.secrets)));
  if (!image.owner.empty()) {
    std::vector<std::string> lines;
    for (const OwnerEntry& e : image.owner) lines.push_back(e.app + " " + e.scope + " " + e.method);
    records.emplace_back(14, text_bytes(joined(lines)));
  }
  if (!image.sites.empty()) {
    Bytes bytes;
    for (const std::string& line : image.sites) {
      put_text(bytes, line);
      bytes.push_back('\n');
    }
    records.emplace_back(15, std::move(bytes));
  }
  records.emplace_back(129, text_bytes(image.world));
  records.emplace_back(130, text_bytes(image.interface_version));
  if (!image.requirements.empty()) {
    Bytes bytes;
    put_number(bytes, image.requirements.size());
    for (const std::string& name : image.requirements) put_name(bytes, name);
    records.emplace_back(131, std::move(bytes));
  }
  {
    Bytes bytes;
    put_number(bytes, image.memory.initial_pages);
    put_number(bytes, image.memory.maximum_pages);
    put_number(bytes, image.memory.stack_bytes);
    records.emplace_back(132, std::move(bytes));
  }
  {
    Bytes bytes;
    put_number(bytes, image.sections.size());
    for (const SectionEntry& s : image.sections) {
      bytes.push_back(s.kind_byte);
      put_name(bytes, s.name);
      // Storage is written as 0 and the plain size stands in for the stored size too, so the way a
      // section is stored leaves no mark on the digest.
      bytes.push_back(0);
      bytes.push_back(s.lazy);
      put_number(bytes, s.size);
      put_number(bytes, s.size);
      bytes.insert(bytes.end(), s.digest.begin(), s.digest.end());
    }
    records.emplace_back(133, std::move(bytes));
  }
  for (const UnknownRecord& r : image.unknown_records) records.emplace_back(r.tag, r.bytes);

  // Unknown records were appended last and find their place among the known tags here.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Bytes canonical;
  for (const auto& [tag, bytes] : records) {
    canonical.push_back(tag);
    // The length in front of each record keeps its end clear, so bytes cannot shift from one
    // record to the next and give the same input.
    put_number(canonical, bytes.size());
    canonical.insert(canonical.end(), bytes.begin(), bytes.end());
  }
  return detail::sha256(canonical);
}

}  // namespace tazuri_zq
