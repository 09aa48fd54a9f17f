// Build notes: the "programs.built" list (version 3: a 32-byte head, then
// 48-byte entries of a name key and an entry hash), how a build is noted,
// trimmed and looked up, and the sentences of its refusals.
#include <tazuri_kernel/build_notes.hpp>

#include <algorithm>
#include <cstring>
#include <map>

#include <tazuri_kernel/digests.hpp>
#include <tazuri_zq/constants.hpp>
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace {

// 15 bytes with the newline. One publisher flag byte and a 16-byte publisher id follow, which
// makes up the 32 bytes of the head.
constexpr std::string_view version_line = "tazuri built 3\n";
constexpr std::size_t head_size = 32;
constexpr std::size_t entry_size = 48;

void put_length(std::vector<std::uint8_t>& out, std::size_t n) {
  // Writes eight bytes, lowest first, so 300 becomes 2c 01 and six zeros. Widening to 64 bits
  // first keeps the shift by up to 56 defined where size_t is narrower.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
}

bool valid_program_name(std::string_view name) {
  // The two dot names are refused by hand because the character test below would let them through.
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// The path's last component without a final ".zq" (kept when the component
// is that alone).
std::string_view file_stem(std::string_view path) {
  // A path ending in a slash gives an empty stem, which valid_program_name then refuses.
  const std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.size() > 2 && last.ends_with(".zq")) last.remove_suffix(3);
  return last;
}

// host.copied: present means the disk is not settled; a failure with a
// text is that failure; a flag failure is "not settled" when set.
std::expected<bool, std::string> disk_not_settled(DiskKv& store) {
  auto copied = store.get(host_copied_key);
  if (copied) return copied->has_value();
  if (const auto* flag = std::get_if<bool>(&copied.error().reason)) return *flag;
  return std::unexpected(copied.error().text());
}

}  // namespace

// Hashes the tag, the name's length, the name and the image digest. The length fixes where the
// name ends, so no other split of the bytes gives the same input. Changing the tag or the order
// would leave stored entries without a match.
EntryHash built_entry_hash(std::string_view name, const ImageDigest& image_digest) {
  std::vector<std::uint8_t> input(tazuri_zq::built_entry_tag.begin(), tazuri_zq::built_entry_tag.end());
  put_length(input, name.size());
  input.insert(input.end(), name.begin(), name.end());
  input.insert(input.end(), image_digest.begin(), image_digest.end());
  return sha256(input);
}

// The image isn't part of the input, so all builds under one name share a key; trim_programs_built
// counts by it. Only the first 16 bytes of the SHA-256 are kept.
NameKey built_name_key(std::string_view name) {
  std::vector<std::uint8_t> input(tazuri_zq::built_name_tag.begin(), tazuri_zq::built_name_tag.end());
  put_length(input, name.size());
  input.insert(input.end(), name.begin(), name.end());
  const auto digest = sha256(input);
  NameKey key;
  std::copy(digest.begin(), digest.begin() + 16, key.begin());
  return key;
}

// Tries the header's name, then the file stem, then the fixed word "program", so the caller gets a
// valid name whatever the header holds.
std::string program_name_for(const KernelHeader& header, std::string_view path) {
  if (header.name && valid_program_name(*header.name)) return *header.name;
  const std::string_view stem = file_stem(path);
  if (valid_program_name(stem)) return std::string(stem);
  return "program";
}

// Tells a program really named "program" from the fallback. /srv/program.zq gives the name, while
// a nameless header at "/a b.zq" gives nothing, since a space isn't allowed in a name.
std::optional<std::string> built_program_name(const KernelHeader& header, std::string_view path) {
  std::string name = program_name_for(header, path);
  if (name != "program") return name;
  if (header.name && *header.name == "program") return name;
  if (file_stem(path) == "program") return name;
  return std::nullopt;
}

std::optional<std::string> note_if_program_image(std::span<const std::uint8_t> bytes, std::string_view path) {
  // The size test must come first, because std::equal reads as many bytes as the magic has.
  if (bytes.size() < tazuri_zq::image_magic.size() ||
      !std::equal(tazuri_zq::image_magic.begin(), tazuri_zq::image_magic.end(), bytes.begin())) {
    return std::nullopt;
  }
  auto header = kernel_read_header(bytes);
  if (!header) return std::nullopt;
  return built_program_name(*header, path);
}

// Has no way to fail: a value too short for its head, or one with a version 1 or 2 line, gives an
// empty list without a publisher.
ProgramsBuilt parse_programs_built(std::span<const std::uint8_t> bytes) {
  ProgramsBuilt list;
  if (bytes.size() < 15) return list;
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), 15);
  if (head == "tazuri built 1\n" || head == "tazuri built 2\n") return list;
  if (bytes.size() < head_size) return list;
  // Byte 15 is the flag. With any value but 1 the next 16 bytes are ignored and the publisher
  // stays unset.
  if (bytes[15] == 1) {
    PublisherId publisher;
    std::copy(bytes.begin() + 16, bytes.begin() + 32, publisher.begin());
    list.publisher = publisher;
  }
  // The division drops an incomplete last entry: 100 bytes after the head make two entries, and
  // the last 4 bytes are ignored.
  std::size_t count = (bytes.size() - head_size) / entry_size;
  // New builds are appended at the end, so skipping from the front keeps the newest ones.
  const std::size_t first = count > max_built_entries ? count - max_built_entries : 0;
  list.entries.reserve(count - first);
  list.keys.reserve(count - first);
  for (std::size_t i = first; i < count; ++i) {
    const auto entry = bytes.subspan(head_size + i * entry_size, entry_size);
    NameKey key;
    EntryHash hash;
    std::copy(entry.begin(), entry.begin() + 16, key.begin());
    std::copy(entry.begin() + 16, entry.end(), hash.begin());
    list.keys.push_back(key);
    list.entries.push_back(hash);
  }
  return list;
}

// Writes the layout parse_programs_built reads, so the two must change together.
KvBytes programs_built_bytes(const ProgramsBuilt& list) {
  KvBytes out(version_line.begin(), version_line.end());
  out.push_back(list.publisher ? 1 : 0);
  if (list.publisher) {
    out.insert(out.end(), list.publisher->begin(), list.publisher->end());
  } else {
    // Zeros hold the place of the missing publisher, so the entries still begin at byte 32.
    out.insert(out.end(), 16, 0);
  }
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    // An entry without a key gets a zero key, which keeps each record at 48 bytes.
    if (i < list.keys.size()) {
      out.insert(out.end(), list.keys[i].begin(), list.keys[i].end());
    } else {
      out.insert(out.end(), 16, 0);
    }
    out.insert(out.end(), list.entries[i].begin(), list.entries[i].end());
  }
  return out;
}

void drop_built_entry(ProgramsBuilt& list, const EntryHash& entry) {
  // keys and entries are parallel by index. They are brought to one length first, so that erasing
  // at i is valid in both.
  list.keys.resize(list.entries.size(), NameKey{});
  // Runs backwards so that an erase shifts only positions already visited. The test happens before
  // the decrement, so the unsigned index can't wrap inside the loop.
  for (std::size_t i = list.entries.size(); i-- > 0;) {
    if (list.entries[i] == entry) {
      list.entries.erase(list.entries.begin() + static_cast<std::ptrdiff_t>(i));
      list.keys.erase(list.keys.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Takes entries from the name that has the most, so a program rebuilt many times can't push out
// the others. With keys A B A A and a cap of 3, the first A goes and B A A is left.
void trim_programs_built(ProgramsBuilt& list) {
  list.keys.resize(list.entries.size(), NameKey{});
  while (list.entries.size() > max_built_entries) {
    std::map<NameKey, std::size_t> counts;
    for (const NameKey& key : list.keys) ++counts[key];
    std::size_t most = 0;
    for (const auto& [key, count] : counts) most = std::max(most, count);
    for (std::size_t i = 0; i < list.keys.size(); ++i) {
      // The scan starts at the oldest entry, so among names tied for the most, the oldest entry
      // goes.
      if (counts[list.keys[i]] == most) {
        list.entries.erase(list.entries.begin() + static_cast<std::ptrdiff_t>(i));
        list.keys.erase(list.keys.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
}

// An absent value is an empty list but a failed read is an error; otherwise note_program_built
// would write a near-empty list over the stored one.
std::expected<ProgramsBuilt, std::string> read_programs_built(DiskKv& store) {
  auto value = store.get(programs_built_key);
  if (!value) return std::unexpected(value.error().text());
  if (!*value) return ProgramsBuilt{};
  return parse_programs_built(**value);
}

// Every refusal before the write returns with the stored list untouched, since the changes are
// made on a copy in memory.
std::expected<void, BuildNoteProblem> note_program_built(DiskKv& store, const PublisherId& publisher, std::string_view name,
                                                          const ImageDigest& image_digest) {
  const EntryHash entry = built_entry_hash(name, image_digest);
  const NameKey key = built_name_key(name);
  auto not_settled = disk_not_settled(store);
  if (!not_settled) return std::unexpected(BuildNoteProblem(not_settled.error()));
  if (*not_settled) return std::unexpected(BuildNoteProblem(BuildNoteRefusal::DiskNotSettled));
  auto list = read_programs_built(store);
  if (!list) return std::unexpected(BuildNoteProblem(list.error()));
  // The first noted build fixes the publisher of the list; from then on a different one is
  // refused.
  if (list->publisher && *list->publisher != publisher) {
    return std::unexpected(BuildNoteProblem(BuildNoteRefusal::OtherPublisher));
  }
  list->publisher = publisher;
  // Removing an equal entry before appending moves a repeated build to the newest place and avoids
  // a duplicate.
  drop_built_entry(*list, entry);
  list->entries.push_back(entry);
  list->keys.push_back(key);
  // Trimming comes after the append so the cap covers the new entry. Being last, that entry isn't
  // the one dropped as long as the cap is at least one.
  trim_programs_built(*list);
  auto written = store.set(programs_built_key, programs_built_bytes(*list));
  if (written) return {};
  // The start of the error text is the only sign of a full disk here, so this check depends on
  // that wording.
  if (written.error().starts_with("kv_quota_exceeded")) return std::unexpected(BuildNoteProblem(BuildNoteRefusal::DiskFull));
  return std::unexpected(BuildNoteProblem(written.error()));
}

// Compares the entry hash alone, so both name and image must be the same: an identical image under
// another name is NotBuilt. The list's publisher isn't consulted.
std::expected<BuiltHere, std::string> program_built_here(DiskKv& store, std::string_view name, const ImageDigest& image_digest) {
  auto not_settled = disk_not_settled(store);
  if (!not_settled) return std::unexpected(not_settled.error());
  if (*not_settled) return BuiltHere::DiskNotSettled;
  auto list = read_programs_built(store);
  if (!list) return std::unexpected(list.error());
  const EntryHash entry = built_entry_hash(name, image_digest);
  return std::find(list->entries.begin(), list->entries.end(), entry) != list->entries.end() ? BuiltHere::Built
                                                                                              : BuiltHere::NotBuilt;
}

// A problem that holds a text instead of a refusal falls through to the general sentence at the
// end, and its own text isn't passed on.
BuildNoteText build_note_refusal_text(const BuildNoteProblem& problem) {
  if (const auto* refusal = std::get_if<BuildNoteRefusal>(&problem)) {
    switch (*refusal) {
      case BuildNoteRefusal::DiskNotSettled:
        return {"fs_io",
                "This disk came from another machine and isn't settled yet, so this machine couldn't note that it built "
                "this program. Restart the machine, then build it again."};
      case BuildNoteRefusal::DiskFull:
        return {"fs_no_space",
                "This machine's disk is full, so it couldn't note that it built this program, and the program couldn't "
                "read its secrets. Free some space and build it again."};
      case BuildNoteRefusal::OtherPublisher:
        return {"fs_io",
                "This quarn comes from a different publisher than the quarn that built the programs on this machine, so "
                "the programs it builds here can't read their secrets. If you trust it, run `secret unadopt --all` and "
                "build your programs again, or run `secret adopt FILE` for each one you trust."};
    }
  }
  return {"fs_io", "This machine couldn't note that it built this program, so the program couldn't read its secrets. Build it again."};
}

}  // namespace tazuri_kernel
