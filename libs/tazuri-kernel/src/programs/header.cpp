// The kernel's reading of an image header: framing and order as the image
// reader, but its own records, caps and sentences, and nothing of the
// section bytes or their layout.
#include <tazuri_kernel/header.hpp>

#include <algorithm>

#include <tazuri_zq/detail/text.hpp>
#include <tazuri_zq/leb128.hpp>

namespace tazuri_kernel {

namespace {

// Puts the shared prefix on a sentence. The helpers below return bare sentences starting with
// "its", so the prefix must be added exactly once, by kernel_read_header.
std::unexpected<std::string> damaged(std::string_view sentence) { return std::unexpected(header_damaged(sentence)); }

// Compares the full 64-bit length with what remains before narrowing it to size_t, so a huge
// length cannot wrap into a small one. On failure the cursor stays where it was. The returned view
// borrows the caller's bytes and copies nothing.
std::expected<std::span<const std::uint8_t>, std::string> take_bytes(KernelCursor& cursor, std::uint64_t n) {
  if (n > cursor.remaining()) return std::unexpected(std::string("its header ends early"));
  auto view = cursor.bytes.subspan(cursor.pos, static_cast<std::size_t>(n));
  cursor.pos += static_cast<std::size_t>(n);
  return view;
}

// Accepts printable ASCII without the blank: 0x20 and 0x7f lie just outside the range. An empty
// token has to be refused separately, since all_of is true for an empty range.
bool plain_token(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x21 && b <= 0x7e; });
}

}  // namespace

std::string header_damaged(std::string_view sentence) { return "the program image is damaged: " + std::string(sentence); }

// Reads one unsigned LEB128 number of at most 32 bits and moves the cursor past it only on
// success. For example the bytes 80 02 give 0 + 2 * 128 = 256 and move it by two. The errors are
// bare sentences, for the caller to prefix.
std::expected<std::uint32_t, std::string> kernel_take_number(KernelCursor& cursor) {
  const auto read = tazuri_zq::read_uleb(cursor.bytes.subspan(cursor.pos), 32, tazuri_zq::LebLastByte::LookOneFurther);
  switch (read.outcome) {
    case tazuri_zq::LebOutcome::Ok:
      cursor.pos += read.length;
      return static_cast<std::uint32_t>(read.value);
    case tazuri_zq::LebOutcome::EndsEarly: return std::unexpected(std::string("its header ends early"));
    case tazuri_zq::LebOutcome::TooLarge: return std::unexpected(std::string("a number in its header is too large"));
    // Leaves the switch for the return below it, which also gives the function a result on the
    // path the compiler sees after the switch.
    case tazuri_zq::LebOutcome::NotShortest: break;
  }
  return std::unexpected(std::string("a number in its header is not in its shortest form"));
}

// Steps over a number without computing it, so neither its size nor its shortest form is judged,
// unlike in kernel_take_number. Ten bytes of seven bits each are enough for any 64-bit value. If
// no final byte turns up within them, the cursor is left unmoved.
bool kernel_skip_number(KernelCursor& cursor) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (cursor.pos + i >= cursor.bytes.size()) return false;
    // A clear top bit marks the last byte of the number, so i + 1 is its whole length.
    if ((cursor.bytes[cursor.pos + i] & 0x80) == 0) {
      cursor.pos += i + 1;
      return true;
    }
  }
  return false;
}

// Strict reading: bytes that are not UTF-8 refuse the image, and the tag serves only to name the
// record in the sentence.
std::expected<std::string, std::string> kernel_record_text(std::span<const std::uint8_t> bytes, std::uint8_t tag) {
  if (!tazuri_zq::detail::is_utf8(bytes)) return std::unexpected("its record " + tazuri_zq::hex_tag(tag) + " is not text");
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Cannot fail, so bad bytes in a version or a summary do not refuse the image. Those are the two
// records read this way.
std::string kernel_record_text_lossy(std::span<const std::uint8_t> bytes) { return tazuri_zq::detail::lossy_utf8(bytes); }

// Reads a count, then that many tokens, each as a length and its bytes. Nothing is returned unless
// the whole record holds up, and the tokens come back strictly ascending and therefore without
// duplicates.
std::expected<std::vector<std::string>, std::string> kernel_read_requirements(std::span<const std::uint8_t> bytes) {
  KernelCursor cursor{bytes};
  auto count = kernel_take_number(cursor);
  if (!count) return std::unexpected(count.error());
  // Zero is refused as well: an image without requirements leaves the record out instead of
  // writing an empty one.
  if (*count < 1 || *count > 256) return std::unexpected(std::string("its requirements record is empty or too long"));
  std::vector<std::string> tokens;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto length = kernel_take_number(cursor);
    if (!length) return std::unexpected(length.error());
    // The cap is tested before the bytes are taken, so a length of 65 is reported as too long even
    // when the record also ends early.
    if (*length > 64) return std::unexpected(std::string("one of its requirements is longer than 64 bytes"));
    auto token = take_bytes(cursor, *length);
    if (!token) return std::unexpected(token.error());
    if (!plain_token(*token)) return std::unexpected(std::string("one of its requirements is not a plain token"));
    std::string text(reinterpret_cast<const char*>(token->data()), token->size());
    // Comparing with the last kept token is enough to catch both faults: "a" after "b" is out of
    // order, and "net" after "net" is not less than itself.
    if (!tokens.empty() && !(tokens.back() < text)) return std::unexpected(std::string("its requirements are out of order or repeated"));
    tokens.push_back(std::move(text));
  }
  // The count must account for the whole record, so bytes after the last token refuse it.
  if (cursor.remaining() != 0) return std::unexpected(std::string("its requirements record has extra bytes"));
  return tokens;
}

// Answers one question: is there a section of kind 1 named "program"? Broken framing gives false
// and not an error, so this record alone never refuses an image. What follows the matching name is
// not looked at.
bool kernel_scan_sections(std::span<const std::uint8_t> bytes) {
  KernelCursor cursor{bytes};
  auto count = kernel_take_number(cursor);
  if (!count) return false;
  // Looks at 256 sections at most. With a count of 300 and the match in the 257th place, the
  // answer is false.
  for (std::uint32_t i = 0; i < *count && i < 256; ++i) {
    if (cursor.remaining() < 1) return false;
    const std::uint8_t kind = cursor.bytes[cursor.pos++];
    auto length = kernel_take_number(cursor);
    if (!length) return false;
    auto name = take_bytes(cursor, *length);
    if (!name) return false;
    if (kind == 1 && std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) == "program") return true;
    // Steps over the rest of an entry so that the cursor lands on the next kind byte. The order of
    // the four calls is the order of the fields: two bytes, two numbers, 32 bytes.
    if (!take_bytes(cursor, 2) || !kernel_skip_number(cursor) || !kernel_skip_number(cursor) || !take_bytes(cursor, 32)) {
      return false;
    }
  }
  return false;
}

// The "net" requirement and the sites record have to agree. The two directions differ: "net"
// without sites is refused only if the image has a program module, while sites without "net" are
// refused in any case.
std::expected<void, std::string> kernel_check_internet(const KernelHeader& header) {
  const bool net = std::find(header.requirements.begin(), header.requirements.end(), "net") != header.requirements.end();
  if (net && header.sites.empty() && header.has_program_module) {
    return std::unexpected(std::string(
        "it connects to the internet but does not name the sites it connects to; build it again with a current compiler"));
  }
  if (!net && !header.sites.empty()) {
    return std::unexpected(std::string(
        "it names sites on the internet but does not say it connects to the internet; build it again with a current compiler"));
  }
  return {};
}

// Checks the magic, then the header length, then walks the records of tag, length and bytes. The
// first fault ends the reading, and no partly filled header is returned. Bytes after the header
// are not examined here.
std::expected<KernelHeader, std::string> kernel_read_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < tazuri_zq::image_magic.size() ||
      !std::equal(tazuri_zq::image_magic.begin(), tazuri_zq::image_magic.end(), bytes.begin())) {
    return std::unexpected(std::string("this file is not a tazuri program image"));
  }
  KernelCursor file{bytes, tazuri_zq::image_magic.size()};
  auto length = kernel_take_number(file);
  if (!length) return damaged(length.error());
  // Tested before the header bytes are taken, so an oversized header is reported with its size
  // even if the file is also cut short.
  if (*length > tazuri_zq::max_header_bytes) {
    return std::unexpected("the program image's header is " + std::to_string(*length) + " bytes; at most 65536 are allowed");
  }
  auto header_bytes = take_bytes(file, *length);
  if (!header_bytes) return damaged(header_bytes.error());
  if (*length == 0) return damaged("it has no world");

  KernelHeader header;
  bool has_world = false;
  KernelCursor cursor{*header_bytes};
  // Empty until one record has been read, so that a first record with tag 0 is not mistaken for a
  // repeated one.
  std::optional<std::uint8_t> previous;
  while (cursor.remaining() > 0) {
    const std::uint8_t tag = cursor.bytes[cursor.pos++];
    // Tags must rise strictly, so a record appears at most once and cannot overwrite a field set
    // earlier. Tag 5 after 5 or after 6 is refused, before its length is even read.
    if (previous && tag <= *previous) {
      return damaged("its record " + tazuri_zq::hex_tag(tag) + " is out of order or repeated");
    }
    auto n = kernel_take_number(cursor);
    if (!n) return damaged(n.error());
    auto record = take_bytes(cursor, *n);
    if (!record) return damaged(record.error());
    const auto bytes_of = *record;

    // Puts the prefix on its own errors, which is why done is passed on unwrapped after the
    // switch. It captures this round's bytes_of and tag by reference and must not outlive the
    // round.
    auto keep_text = [&](std::optional<std::string>& field) -> std::expected<void, std::string> {
      auto text = kernel_record_text(bytes_of, tag);
      if (!text) return damaged(text.error());
      field = std::move(*text);
      return {};
    };
    // The cap of a checked record comes before any look at its bytes.
    auto capped = [&](std::string_view label, std::size_t cap) -> std::expected<std::string, std::string> {
      if (bytes_of.size() > cap) {
        return damaged("its " + std::string(label) + " is longer than " + std::to_string(cap) + " bytes");
      }
      auto text = kernel_record_text(bytes_of, tag);
      if (!text) return damaged(text.error());
      return text;
    };

    std::expected<void, std::string> done;
    switch (tag) {
      case 1: done = keep_text(header.name); break;
      case 2: header.version = kernel_record_text_lossy(bytes_of); break;
      case 4: header.summary = kernel_record_text_lossy(bytes_of); break;
      case 5: done = keep_text(header.needs); break;
      case 6: done = keep_text(header.scope); break;
      case 7: done = keep_text(header.command_line); break;
      case 9: done = keep_text(header.minimum_executor); break;
      case 10: done = keep_text(header.rungs); break;
      case 12: {
        // The same order as in capped, cap first and text second, but the record is then checked
        // through a view of the header bytes, without a copy.
        if (bytes_of.size() > 16384) return damaged("its actor record is longer than 16384 bytes");
        if (!tazuri_zq::detail::is_utf8(bytes_of)) return damaged("its actor record is not text");
        auto actor = kernel_check_actor_record(
            std::string_view(reinterpret_cast<const char*>(bytes_of.data()), bytes_of.size()));
        if (!actor) return damaged(actor.error());
        header.actor = std::move(*actor);
        break;
      }
      case 13: {
        auto text = capped("secrets record", 4161);
        // The error from capped already carries the prefix and is passed on as it is. The error
        // from the record check below is bare and goes through damaged. Mixing the two up would
        // repeat or lose the prefix.
        if (!text) return std::unexpected(text.error());
        auto secrets = kernel_check_secrets_record(*text);
        if (!secrets) return damaged(secrets.error());
        header.secrets = std::move(*secrets);
        break;
      }
      case 14: {
        auto text = capped("owner record", 32768);
        if (!text) return std::unexpected(text.error());
        auto owner = kernel_check_owner_record(*text);
        if (!owner) return damaged(owner.error());
        header.owner = std::move(*owner);
        break;
      }
      case 15: {
        auto text = capped("sites record", 16896);
        if (!text) return std::unexpected(text.error());
        auto sites = kernel_check_sites_record(*text);
        if (!sites) return damaged(sites.error());
        header.sites = std::move(*sites);
        break;
      }
      case 129: {
        auto text = kernel_record_text(bytes_of, tag);
        if (!text) return damaged(text.error());
        header.world = std::move(*text);
        // Kept apart from the text, so that the final test asks whether the record was there and
        // not whether its text is empty.
        has_world = true;
        break;
      }
      case 131: {
        auto requirements = kernel_read_requirements(bytes_of);
        if (!requirements) return damaged(requirements.error());
        header.requirements = std::move(*requirements);
        break;
      }
      case 133: header.has_program_module = kernel_scan_sections(bytes_of); break;
      case 3: case 8: case 130: case 132: break;  // framed and stepped over, not read
      default:
        // Tags from 128 up are required: one with no case above refuses the image, while an
        // unknown lower tag is ignored. Tag 140 stops the reading, tag 20 does not.
        if (tag >= 128) {
          return std::unexpected("the program image was made for a newer system: it has a required field this machine "
                                 "does not understand (" + tazuri_zq::hex_tag(tag) + ")");
        }
        break;  // 0, 11, 16 to 127: not required, skipped
    }
    if (!done) return std::unexpected(done.error());
    // Records that were skipped count for the order too.
    previous = tag;
  }
  if (!has_world) return damaged("it has no world");
  // Has to wait until the loop is over, because it weighs records 15, 131 and 133 against each
  // other and the last of them comes after the other two.
  auto internet = kernel_check_internet(header);
  if (!internet) return damaged(internet.error());
  return header;
}

}  // namespace tazuri_kernel
