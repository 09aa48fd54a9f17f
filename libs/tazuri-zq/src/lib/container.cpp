// The image container: magic, header length, tagged records in ascending
// order, the section table and the layout of the sections in the file.
#include <tazuri_zq/image.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <tazuri_zq/detail/text.hpp>
#include <tazuri_zq/leb128.hpp>

#include "reader.hpp"

namespace tazuri_zq {

namespace {

// Turns the bytes of a program image into a ProgramImage, or into a single ImageError that says
// why it was refused. read_image checks the magic, cuts out the header and walks its records;
// read_record fills the image field that belongs to each tag and raises a flag for the four
// records an image must have. Only when all four flags are up does check_sections judge the
// section table as a whole and choose the code to run, after which the stored sizes are laid
// against the file. ImageReader is the cursor under all of this: a successful take moves it on,
// and a failure names the part being read.
constexpr std::string_view damaged_prefix = "the program image is damaged: ";
constexpr std::string_view newer_prefix = "the program image was made for a newer system: ";

// The prefix goes in front for these two codes only, so their callers pass a bare clause. A caller
// with another code, such as zq_too_large, has to pass the whole sentence.
ImageError error(const char* code, std::string message) {
  if (code == zq_bad_header || code == zq_bad_section) message.insert(0, damaged_prefix);
  return ImageError{std::move(message), code};
}

ImageError newer(std::string sentence) {
  return ImageError{std::string(newer_prefix) + sentence, zq_unknown_field};
}

// Record tags.
enum : std::uint8_t {
  // The split at 128 has a meaning: read_record keeps an unknown tag below it and refuses an
  // unknown tag from 128 up. The numbers also set the order of the records in the header.
  // header_digest repeats them as literals, so a change here has to be made there too.
  tag_name = 1, tag_version = 2, tag_producer = 3, tag_summary = 4, tag_needs = 5, tag_scope = 6,
  tag_command_line = 7, tag_routes = 8, tag_minimum_executor = 9, tag_rungs = 10, tag_actor = 12,
  tag_secrets = 13, tag_owner = 14, tag_sites = 15, tag_world = 129, tag_interface_version = 130,
  tag_requirements = 131, tag_memory = 132, tag_section_table = 133,
};

// Accepts 1 to max bytes, each from 0x21 to 0x7e, so a space, a control character or any byte
// outside ASCII makes the text fail.
bool plain_token(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b >= 0x21 && b <= 0x7e;
  });
}

// An unknown byte is no error yet. The entry also keeps the raw byte, and check_sections decides
// by the lazy flag whether the image can be read without knowing the kind.
SectionKind kind_of(std::uint8_t byte) {
  switch (byte) {
    case 1: return SectionKind::Module;
    case 2: return SectionKind::Component;
    case 16: return SectionKind::SourceMap;
    case 17: return SectionKind::Notice;
    case 32: return SectionKind::Asset;
    default: return SectionKind::Unknown;
  }
}

// Walks the parts between slashes and refuses an empty one, "." and "..". For example "a/b.txt"
// passes, "a//b" fails on its empty middle part, and "a/../b" fails on its second part.
bool valid_asset_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Checks only what is needed to decode the entries. Rules about names, order, sizes and lazy flags
// wait for check_sections, which sees the whole list.
ImageResult<std::vector<SectionEntry>> read_section_table(std::span<const std::uint8_t> bytes) {
  ImageReader reader(bytes, "section table");
  auto count = reader.take_varint(32);
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return std::unexpected(error(zq_bad_section, "it lists no sections"));
  if (*count > max_sections) {
    return std::unexpected(error(zq_too_large, "the program image lists " + std::to_string(*count) +
                                                   " sections; an image may have at most 256"));
  }
  std::vector<SectionEntry> sections;
  // The count was capped just above, so a few bytes claiming billions of sections cannot cause a
  // huge reservation here.
  sections.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    SectionEntry entry;
    auto kind = reader.take_byte();
    if (!kind) return std::unexpected(kind.error());
    entry.kind_byte = *kind;
    entry.kind = kind_of(*kind);
    auto name = reader.take_name(255);
    if (!name) return std::unexpected(name.error());
    entry.name = std::move(*name);
    auto storage = reader.take_byte();
    if (!storage) return std::unexpected(storage.error());
    if (*storage >= 2) {
      return std::unexpected(newer("its section '" + entry.name +
                                   "' is stored in a way this computer does not understand (" +
                                   std::to_string(*storage) + ")"));
    }
    entry.storage = *storage;
    auto flags = reader.take_byte();
    if (!flags) return std::unexpected(flags.error());
    // The whole byte is kept, not just one bit. check_sections refuses 2 and above, and from then
    // on the field can be used as a plain yes or no.
    entry.lazy = *flags;
    auto size = reader.take_varint(64);
    if (!size) return std::unexpected(size.error());
    entry.size = *size;
    auto stored = reader.take_varint(64);
    if (!stored) return std::unexpected(stored.error());
    entry.stored_size = *stored;
    auto digest = reader.take_digest();
    if (!digest) return std::unexpected(digest.error());
    entry.digest = *digest;
    sections.push_back(std::move(entry));
  }
  // Leftover bytes would be lost without a trace, because header_digest rebuilds the table from
  // the parsed entries.
  if (!reader.at_end()) return std::unexpected(error(zq_bad_header, "the section table has bytes after its last entry"));
  return sections;
}

// Makes one pass over the table and stops at the first broken rule. The result holds indexes into
// this vector, so the sections must keep their order afterwards.
ImageResult<ImageCode> check_sections(const std::vector<SectionEntry>& sections) {
  std::uint64_t total = 0;
  std::optional<std::size_t> runtime, program, component;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionEntry& s = sections[i];
    if (i > 0) {
      const SectionEntry& p = sections[i - 1];
      // Entries must rise strictly by kind byte, then by name: (1, "program"), (1, "runtime"),
      // (16, "srcmap") passes. Since equal neighbours fail as well, no pair of kind and name can
      // occur twice, and each index below is set at most once.
      const bool above = s.kind_byte > p.kind_byte || (s.kind_byte == p.kind_byte && s.name > p.name);
      if (!above) {
        return std::unexpected(error(zq_bad_section, "its sections are out of order or listed twice (at '" + s.name + "')"));
      }
    }
    if (s.lazy >= 2) {
      return std::unexpected(newer("its section '" + s.name + "' has flags this computer does not understand"));
    }
    if (s.name.empty() || s.name.find('\0') != std::string::npos) {
      return std::unexpected(error(zq_bad_section, "a section has an empty or invalid name"));
    }
    // Storage 0 means the bytes lie in the file as they are, so both sizes must agree. For storage
    // 1 they may differ.
    if (s.storage == 0 && s.stored_size != s.size) {
      return std::unexpected(error(zq_bad_section, "the raw section '" + s.name + "' has two different lengths"));
    }
    if (s.size > max_program_bytes) {
      return std::unexpected(error(zq_too_large, "the program image's section '" + s.name + "' is " +
                                                     std::to_string(s.size) +
                                                     " bytes; a program may be at most 67108864 bytes"));
    }
    // The sum sticks at the largest 64-bit value instead of wrapping round to a small one that
    // would pass the check after the loop.
    total = s.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + s.size;
    // Code sections must not be lazy, while source maps, notices and assets must be. Lazy stands
    // for "not needed to run".
    switch (s.kind) {
      case SectionKind::Module:
        if (s.name != "runtime" && s.name != "program") {
          return std::unexpected(error(zq_bad_section, "a module section is named '" + s.name + "'"));
        }
        if (s.lazy) return std::unexpected(error(zq_bad_section, "a module section is marked as not needed to run"));
        (s.name == "runtime" ? runtime : program) = i;
        break;
      case SectionKind::Component:
        if (s.name != "main") return std::unexpected(error(zq_bad_section, "a component section is named '" + s.name + "'"));
        if (s.lazy) return std::unexpected(error(zq_bad_section, "the component section is marked as not needed to run"));
        component = i;
        break;
      case SectionKind::SourceMap:
        if (s.name != "srcmap" || !s.lazy) {
          return std::unexpected(error(zq_bad_section, "the source map section is not named 'srcmap' or not marked lazy"));
        }
        break;
      case SectionKind::Notice:
        if (s.name != "notice" || !s.lazy) {
          return std::unexpected(error(zq_bad_section, "the notice section is not named 'notice' or not marked lazy"));
        }
        break;
      case SectionKind::Asset:
        if (!valid_asset_name(s.name) || !s.lazy) {
          return std::unexpected(error(zq_bad_section, "the asset '" + s.name + "' has an invalid name or is not lazy"));
        }
        break;
      case SectionKind::Unknown:
        // A lazy section of an unknown kind is let through, since the program can run without it.
        // One that is not lazy stops the image, and the message calls it newer, not damaged.
        if (!s.lazy) {
          return std::unexpected(newer("it needs a kind of section this computer does not know (" + hex_tag(s.kind_byte) + ")"));
        }
        break;
    }
  }
  if (total > max_program_bytes) {
    return std::unexpected(error(zq_too_large, "the program image holds " + std::to_string(total) +
                                                   " bytes; a program may be at most 67108864 bytes"));
  }
  // An image carries either one component or modules, never both. With modules the program is
  // required and the runtime is optional, so ModulesCode may hold an empty runtime index.
  if (component) {
    if (runtime || program) return std::unexpected(error(zq_bad_section, "it carries both modules and a component"));
    return ComponentCode{*component};
  }
  if (program) return ModulesCode{*program, runtime};
  if (runtime) return std::unexpected(error(zq_bad_section, "it has a runtime but no program"));
  return std::unexpected(error(zq_bad_section, "it carries no code"));
}

// Applies a checked record's cap before anything looks at its bytes.
ImageResult<std::string> capped_text(std::span<const std::uint8_t> bytes, std::string_view label, std::size_t cap) {
  if (bytes.size() > cap) {
    return std::unexpected(image_damaged("its " + std::string(label) + " is longer than " + std::to_string(cap) + " bytes"));
  }
  return record_text(bytes, label);
}

// Decodes one record, whose bytes are exactly its payload. The flags go up only after their record
// has passed its checks. On failure the image may be partly filled, which does no harm because
// read_image then returns the error and drops it.
ImageResult<void> read_record(ProgramImage& image, std::uint8_t tag, std::span<const std::uint8_t> bytes, bool& has_memory,
                              bool& has_table, bool& has_interface, bool& has_world) {
  auto keep = [&](std::optional<std::string>& field, std::string_view label) -> ImageResult<void> {
    auto text = record_text(bytes, label);
    if (!text) return std::unexpected(text.error());
    field = std::move(*text);
    return {};
  };
  switch (tag) {
    case tag_name: return keep(image.name, "name");
    case tag_version: return keep(image.version, "version");
    case tag_summary: return keep(image.summary, "summary");
    case tag_scope: return keep(image.scope, "scope record");
    case tag_command_line: return keep(image.command_line, "command-line record");
    case tag_routes: return keep(image.routes, "routes record");
    case tag_rungs: return keep(image.rungs, "rungs record");
    case tag_minimum_executor: {
      auto r = keep(image.minimum_executor, "minimum executor record");
      if (!r) return r;
      // The text is already stored in the image at this point; the dereference relies on keep
      // having succeeded above.
      if (!valid_version_text(*image.minimum_executor)) {
        return std::unexpected(image_damaged("its minimum executor record is not a version like 0.6.0"));
      }
      return {};
    }
    case tag_producer: {
      ImageReader reader(bytes, "producer record");
      ProducerRecord producer;
      // The number of names is fixed by the array and not written in the record, so the digest
      // must follow directly after the last name.
      for (auto& name : producer.names) {
        auto n = reader.take_name(255);
        if (!n) return std::unexpected(n.error());
        name = std::move(*n);
      }
      auto digest = reader.take_digest();
      if (!digest) return std::unexpected(digest.error());
      producer.digest = *digest;
      if (!reader.at_end()) return std::unexpected(image_damaged("its producer record has extra bytes"));
      image.producer = std::move(producer);
      return {};
    }
    case tag_needs: {
      auto text = capped_text(bytes, "needs record", 8192);
      if (!text) return std::unexpected(text.error());
      // The image keeps the parsed form and not the text. header_digest writes it back out with
      // needs_record_text, so parsing and writing have to stay in step.
      auto needs = check_needs_record(*text);
      if (!needs) return std::unexpected(needs.error());
      image.needs = std::move(*needs);
      return {};
    }
    case tag_actor: {
      auto text = capped_text(bytes, "actor record", 16384);
      if (!text) return std::unexpected(text.error());
      auto actor = check_actor_record(*text);
      if (!actor) return std::unexpected(actor.error());
      image.actor = std::move(*actor);
      return {};
    }
    case tag_secrets: {
      auto text = capped_text(bytes, "secrets record", 4161);
      if (!text) return std::unexpected(text.error());
      auto secrets = check_secrets_record(*text);
      if (!secrets) return std::unexpected(secrets.error());
      image.secrets = std::move(*secrets);
      return {};
    }
    case tag_owner: {
      auto text = capped_text(bytes, "owner record", 32768);
      if (!text) return std::unexpected(text.error());
      auto owner = check_owner_record(*text);
      if (!owner) return std::unexpected(owner.error());
      image.owner = std::move(*owner);
      return {};
    }
    case tag_sites: {
      auto text = capped_text(bytes, "sites record", 16896);
      if (!text) return std::unexpected(text.error());
      auto sites = check_sites_record(*text);
      if (!sites) return std::unexpected(sites.error());
      image.sites = std::move(*sites);
      return {};
    }
    case tag_world: {
      auto text = record_text(bytes, "world");
      if (!text) return std::unexpected(text.error());
      if (!valid_world_name(*text)) return std::unexpected(image_damaged("its world name '" + *text + "' is not a world name"));
      image.world = std::move(*text);
      has_world = true;
      return {};
    }
    case tag_interface_version: {
      auto text = record_text(bytes, "interface version");
      if (!text) return std::unexpected(text.error());
      if (!plain_token(*text, 128)) return std::unexpected(image_damaged("its interface version is not a plain token"));
      image.interface_version = std::move(*text);
      has_interface = true;
      return {};
    }
    case tag_requirements: {
      ImageReader reader(bytes, "requirements record");
      auto count = reader.take_varint(32);
      if (!count) return std::unexpected(count.error());
      // An image without requirements leaves the record out; a record with a count of zero is
      // refused.
      if (*count == 0 || *count > 256) return std::unexpected(image_damaged("its requirements record is empty or too long"));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto name = reader.take_name(64);
        if (!name) return std::unexpected(name.error());
        if (!plain_token(*name, 64)) return std::unexpected(image_damaged("one of its requirements is not a plain token"));
        // Each name must be greater than the one before: "a", "b" passes, while "b", "a" and "b",
        // "b" fail. The list is empty when this record starts, because read_image lets a tag
        // appear only once.
        if (!image.requirements.empty() && !(image.requirements.back() < *name)) {
          return std::unexpected(image_damaged("its requirements are out of order or repeated"));
        }
        image.requirements.push_back(std::move(*name));
      }
      if (!reader.at_end()) return std::unexpected(image_damaged("its requirements record has extra bytes"));
      return {};
    }
    case tag_memory: {
      ImageReader reader(bytes, "memory record");
      // The order in the record is initial pages, maximum pages, stack bytes. header_digest writes
      // them in the same order.
      std::uint32_t values[3];
      for (auto& v : values) {
        auto n = reader.take_varint(32);
        if (!n) return std::unexpected(n.error());
        v = static_cast<std::uint32_t>(*n);
      }
      if (!reader.at_end()) return std::unexpected(image_damaged("its memory record has extra bytes"));
      image.memory = MemoryPlan{values[0], values[1], values[2]};
      // A page is 64 KiB, so 65536 pages make exactly 4 GiB, which is still allowed.
      if (values[0] > values[1] || values[1] > 65536) {
        return std::unexpected(image_damaged("its memory plan starts above its maximum or exceeds 4 GiB"));
      }
      // The product needs 64 bits: 65536 pages times 65536 bytes is 4294967296, which would wrap
      // to 0 in 32 bits and refuse any stack above zero.
      if (values[2] > static_cast<std::uint64_t>(values[1]) * 65536) {
        return std::unexpected(image_damaged("its stack is larger than its memory"));
      }
      has_memory = true;
      return {};
    }
    case tag_section_table: {
      auto table = read_section_table(bytes);
      if (!table) return std::unexpected(table.error());
      image.sections = std::move(*table);
      has_table = true;
      return {};
    }
    default:
      // From 128 up a record is one the reader must understand, so an unknown one ends the read
      // here.
      if (tag >= 128) {
        return std::unexpected(newer("it has a required field this computer does not understand (" + hex_tag(tag) + ")"));
      }
      // Kept as a copy of its bytes, so that header_digest can include a record this code knows
      // nothing about.
      image.unknown_records.push_back(UnknownRecord{tag, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
      return {};
  }
}

}  // namespace

// Takes a clause and lets error add the prefix: "it has no world" becomes "the program image is
// damaged: it has no world".
ImageError image_damaged(std::string sentence) { return error(zq_bad_header, std::move(sentence)); }

// Pads to two digits, so 5 gives "0x05" and 133 gives "0x85". The longest result is four
// characters plus the terminator, well inside the buffer.
std::string hex_tag(std::uint8_t tag) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", tag);
  return text;
}

std::string_view section_kind_word(SectionKind kind) {
  switch (kind) {
    case SectionKind::Module: return "module";
    case SectionKind::Component: return "component";
    case SectionKind::SourceMap: return "source map";
    case SectionKind::Notice: return "notice";
    case SectionKind::Asset: return "asset";
    case SectionKind::Unknown: break;
  }
  return "unknown";
}

ImageError ImageReader::ends_early() const { return image_damaged("the " + std::string(context_) + " ends early"); }

// The position moves only when a byte was there to take.
ImageResult<std::uint8_t> ImageReader::take_byte() {
  if (pos_ >= bytes_.size()) return std::unexpected(ends_early());
  return bytes_[pos_++];
}

// Moves the cursor only when the number is good. The bytes 0x80 0x02 give 256 and move it by 2;
// 0x80 0x00 is refused, since a single 0x00 already says zero.
ImageResult<std::uint64_t> ImageReader::take_varint(unsigned width) {
  const LebRead read = read_uleb(bytes_.subspan(pos_), width);
  switch (read.outcome) {
    case LebOutcome::Ok:
      pos_ += read.length;
      return read.value;
    case LebOutcome::EndsEarly: return std::unexpected(ends_early());
    case LebOutcome::TooLarge:
      return std::unexpected(image_damaged("a number in the " + std::string(context_) + " is too large"));
    case LebOutcome::NotShortest: break;
  }
  return std::unexpected(image_damaged("a number in the " + std::string(context_) + " is not in its shortest form"));
}

// The result is a view into the reader's bytes, not a copy, so it is valid only as long as they
// are.
ImageResult<std::span<const std::uint8_t>> ImageReader::take_bytes(std::uint64_t n) {
  // Compared with what is left, never as pos + n, which could wrap.
  if (n > remaining()) return std::unexpected(ends_early());
  // The cast loses nothing, because n is at most the number of bytes left.
  auto view = bytes_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return view;
}

ImageResult<Digest> ImageReader::take_digest() {
  auto bytes = take_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  Digest digest;
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

// The limit counts bytes, not characters. On failure the cursor is back at the length, as if
// nothing had been read; a failed take_varint needs no reset because it never moved.
ImageResult<std::string> ImageReader::take_name(std::uint32_t limit) {
  const std::size_t start = pos_;
  auto length = take_varint(32);
  if (!length) return std::unexpected(length.error());
  if (*length > limit) {
    pos_ = start;
    return std::unexpected(image_damaged("a name in the " + std::string(context_) + " is longer than " +
                                         std::to_string(limit) + " bytes"));
  }
  auto bytes = take_bytes(*length);
  if (!bytes) {
    pos_ = start;
    return std::unexpected(bytes.error());
  }
  if (!detail::is_utf8(*bytes)) {
    pos_ = start;
    return std::unexpected(image_damaged("a name in the " + std::string(context_) + " is not UTF-8"));
  }
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The returned image keeps a view of these bytes, so the caller must keep them alive as long as
// the image uses them.
ImageResult<ProgramImage> read_image(std::span<const std::uint8_t> bytes) {
  // The size test has to come first, because std::equal reads as many bytes as the magic has.
  if (bytes.size() < image_magic.size() || !std::equal(image_magic.begin(), image_magic.end(), bytes.begin())) {
    return std::unexpected(ImageError{"this file is not a tazuri program image", zq_not_an_image});
  }
  // This reader starts behind the magic, so its position falls short of the file offset by the
  // magic's length.
  ImageReader file(bytes.subspan(image_magic.size()), "header");
  auto header_length = file.take_varint(32);
  if (!header_length) return std::unexpected(header_length.error());
  if (*header_length > max_header_bytes) {
    return std::unexpected(error(zq_too_large, "the program image's header is " + std::to_string(*header_length) +
                                                   " bytes; at most 65536 are allowed"));
  }
  auto header = file.take_bytes(*header_length);
  if (!header) return std::unexpected(header.error());

  ProgramImage image;
  bool has_world = false, has_interface = false, has_memory = false, has_table = false;
  // A second reader sees the header alone. A record whose length points past the header ends early
  // instead of reaching into the sections.
  ImageReader records(*header, "header");
  std::optional<std::uint8_t> previous;
  while (!records.at_end()) {
    auto tag = records.take_byte();
    if (!tag) return std::unexpected(tag.error());
    // Tags must rise strictly, so a repeated record cannot overwrite an earlier one. The optional
    // lets the first record have any tag, even 0.
    if (previous && *tag <= *previous) {
      return std::unexpected(image_damaged("its record " + hex_tag(*tag) + " is out of order or repeated"));
    }
    auto length = records.take_varint(32);
    if (!length) return std::unexpected(length.error());
    auto record = records.take_bytes(*length);
    if (!record) return std::unexpected(record.error());
    auto read = read_record(image, *tag, *record, has_memory, has_table, has_interface, has_world);
    if (!read) return std::unexpected(read.error());
    previous = *tag;
  }
  if (!has_world) return std::unexpected(image_damaged("it has no world"));
  if (!has_interface) return std::unexpected(image_damaged("it has no interface version"));
  if (!has_memory) return std::unexpected(image_damaged("it has no memory plan"));
  if (!has_table) return std::unexpected(image_damaged("it has no section table"));

  auto code = check_sections(image.sections);
  if (!code) return std::unexpected(code.error());
  image.code = *code;
  // Has to run after image.code is set, since one of its inputs is whether the code is a
  // component.
  auto internet = check_internet_declaration(image.requirements, image.sites.size(),
                                             std::holds_alternative<ComponentCode>(image.code));
  if (!internet) return std::unexpected(internet.error());

  // Every stored size is bounded before it takes part in any sum.
  std::uint64_t offset = image_magic.size() + file.position();
  // The offset now stands at the first section. With a 300-byte header, whose length takes 2
  // bytes, that is the magic's length plus 302.
  image.section_offsets.reserve(image.sections.size());
  for (const SectionEntry& s : image.sections) {
    image.section_offsets.push_back(offset);
    if (s.stored_size > max_program_bytes) {
      return std::unexpected(error(zq_bad_section, "the section '" + s.name + "' claims an impossible size"));
    }
    // The subtraction cannot wrap: the header was taken from these bytes, and each section passes
    // this test before it is added, so the offset never goes beyond the end.
    if (s.stored_size > bytes.size() - offset) {
      return std::unexpected(error(zq_bad_section, "it ends inside the section '" + s.name + "'"));
    }
    offset += s.stored_size;
  }
  // The sections must fill the file exactly; the table gives sizes but no offsets, so a gap could
  // not be described.
  if (offset != bytes.size()) return std::unexpected(error(zq_bad_section, "it has bytes after its last section"));

  image.bytes = bytes;
  // Comes late because the digest is computed from the parsed fields, which must all be filled by
  // now.
  image.header_digest = header_digest(image);
  return image;
}

}  // namespace tazuri_zq
