// The notes a machine keeps of the programs it built ("programs.built"):
// what later lets a program built here read the secrets kept for it, and
// the publisher whose compiler built them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tazuri_kernel/disk_kv.hpp>
#include <tazuri_kernel/header.hpp>

namespace tazuri_kernel {

using PublisherId = std::array<std::uint8_t, 16>;
using NameKey = std::array<std::uint8_t, 16>;
using EntryHash = std::array<std::uint8_t, 32>;
using ImageDigest = std::array<std::uint8_t, 32>;

inline constexpr std::string_view programs_built_key = "programs.built";
inline constexpr std::string_view host_copied_key = "host.copied";
inline constexpr std::size_t max_built_entries = 4096;

struct ProgramsBuilt {
  std::vector<EntryHash> entries;  // oldest first
  std::vector<NameKey> keys;       // the name key of each entry
  std::optional<PublisherId> publisher;
  bool operator==(const ProgramsBuilt&) const = default;
};

enum class BuildNoteRefusal : std::uint8_t { DiskNotSettled = 0, DiskFull = 1, OtherPublisher = 2 };
enum class BuiltHere : std::uint8_t { Built = 0, NotBuilt = 1, DiskNotSettled = 2 };

// Why a note was not made: a refusal, or the disk's failure text.
using BuildNoteProblem = std::variant<BuildNoteRefusal, std::string>;

// The name a written file's build is noted under, or nothing when the bytes
// are not a readable image or would only get the fallback name.
std::optional<std::string> note_if_program_image(std::span<const std::uint8_t> bytes, std::string_view path);
std::optional<std::string> built_program_name(const KernelHeader& header, std::string_view path);
std::string program_name_for(const KernelHeader& header, std::string_view path);

std::expected<void, BuildNoteProblem> note_program_built(DiskKv& store, const PublisherId& publisher,
                                                          std::string_view name, const ImageDigest& image_digest);
std::expected<ProgramsBuilt, std::string> read_programs_built(DiskKv& store);
std::expected<BuiltHere, std::string> program_built_here(DiskKv& store, std::string_view name,
                                                         const ImageDigest& image_digest);

struct BuildNoteText {
  std::string_view code;  // fs_io or fs_no_space
  std::string sentence;
};
BuildNoteText build_note_refusal_text(const BuildNoteProblem& problem);

// Any bytes read as a list: what cannot be a version-3 list is empty.
ProgramsBuilt parse_programs_built(std::span<const std::uint8_t> bytes);
KvBytes programs_built_bytes(const ProgramsBuilt& list);
void trim_programs_built(ProgramsBuilt& list);
void drop_built_entry(ProgramsBuilt& list, const EntryHash& entry);

EntryHash built_entry_hash(std::string_view name, const ImageDigest& image_digest);
NameKey built_name_key(std::string_view name);

}  // namespace tazuri_kernel
