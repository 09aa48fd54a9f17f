// The zq program-image reader: checks an image's header and section table
// without copying its sections, reads sections on demand (raw or Zstandard,
// always checked against their SHA-256), and maps code offsets back to
// source lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tazuri_zq {

using Digest = std::array<std::uint8_t, 32>;

// The eight bytes every image begins with: 0x89, "ZQ1", CR, LF, 0x1A, LF.
inline constexpr std::array<std::uint8_t, 8> image_magic = {0x89, 0x5A, 0x51, 0x31, 0x0D, 0x0A, 0x1A, 0x0A};

inline constexpr std::uint32_t max_header_bytes = 65536;
inline constexpr std::uint32_t max_sections = 256;
inline constexpr std::uint64_t max_program_bytes = 67108864;  // one section and the whole program

// The codes an ImageError carries; callers branch on them.
inline constexpr const char* zq_not_an_image = "zq_not_an_image";
inline constexpr const char* zq_bad_header = "zq_bad_header";
inline constexpr const char* zq_bad_section = "zq_bad_section";
inline constexpr const char* zq_too_large = "zq_too_large";
inline constexpr const char* zq_unknown_field = "zq_unknown_field";
inline constexpr const char* zq_bad_srcmap = "zq_bad_srcmap";
inline constexpr const char* zq_corrupt = "zq_corrupt";

struct ImageError {
  std::string message;
  const char* code = zq_bad_header;

  // "code: message", as people are shown it.
  std::string text() const { return std::string(code) + ": " + message; }
};

template <class T>
using ImageResult = std::expected<T, ImageError>;

// An error of code zq_bad_header told inside "the program image is damaged: ".
ImageError image_damaged(std::string sentence);

enum class SectionKind : std::uint8_t { Module, Component, SourceMap, Notice, Asset, Unknown };

// "module", "component", "source map", "notice", "asset", "unknown".
std::string_view section_kind_word(SectionKind kind);

struct SectionEntry {
  std::string name;
  std::uint64_t size = 0;         // after decoding
  std::uint64_t stored_size = 0;  // in the file
  Digest digest{};                // SHA-256 of the decoded bytes
  SectionKind kind = SectionKind::Unknown;
  std::uint8_t kind_byte = 0;
  std::uint8_t storage = 0;  // 0 as is, 1 Zstandard
  std::uint8_t lazy = 0;     // 1: not needed to run
};

struct ProducerRecord {
  std::array<std::string, 3> names;
  Digest digest{};
};

struct MemoryPlan {
  std::uint32_t initial_pages = 0;
  std::uint32_t maximum_pages = 0;
  std::uint32_t stack_bytes = 0;
};

struct UnknownRecord {
  std::uint8_t tag = 0;  // below 128
  std::vector<std::uint8_t> bytes;
};

// Which sections hold the code (indexes into ProgramImage::sections).
struct ModulesCode {
  std::size_t program = 0;
  std::optional<std::size_t> runtime;
};
struct ComponentCode {
  std::size_t component = 0;
};
using ImageCode = std::variant<ModulesCode, ComponentCode>;

struct OwnerEntry {
  std::string app;
  std::string scope;
  std::string method;
  bool operator==(const OwnerEntry&) const = default;
};

enum class NeedsKind : std::uint8_t { Argv = 0, Cwd = 1, Tmp = 2, Read = 3, ReadWrite = 4 };

struct NeedsEntry {
  NeedsKind kind = NeedsKind::Argv;
  std::string path;  // for Read and ReadWrite
  bool operator==(const NeedsEntry&) const = default;
};

struct NeedsRecord {
  std::vector<NeedsEntry> entries;  // at most 64, in line order
  bool dynamic = false;
};

enum class ActorExposure : std::uint8_t { Prompt = 0, Kin = 1, Fabric = 2 };
enum class ActorKind : std::uint8_t { Expose, PeerHere, Peer };

struct ActorEntry {
  ActorKind kind = ActorKind::Expose;
  std::string name;
  std::string schema;
  ActorExposure target = ActorExposure::Prompt;  // Expose only
  std::string machine;                           // Peer only
  bool post = false;                             // Peer only: post rather than live
  bool operator==(const ActorEntry&) const = default;
};

// A checked image. Everything is owned but `bytes`, which views the caller's
// buffer: keep that buffer alive and unchanged while the image or any
// section read from it is in use.
struct ProgramImage {
  ImageCode code;
  std::string world;
  std::string interface_version;
  std::vector<std::string> requirements;
  std::vector<SectionEntry> sections;
  std::vector<OwnerEntry> owner;
  std::vector<std::string> sites;  // site lines without their line feeds
  std::vector<UnknownRecord> unknown_records;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<ProducerRecord> producer;
  std::optional<std::string> summary;
  std::optional<NeedsRecord> needs;
  std::optional<std::string> scope;
  std::optional<std::string> command_line;
  std::optional<std::string> routes;
  std::optional<std::string> minimum_executor;
  std::optional<std::string> rungs;
  std::optional<std::vector<ActorEntry>> actor;
  std::optional<std::vector<std::string>> secrets;
  MemoryPlan memory;
  std::vector<std::uint64_t> section_offsets;
  std::span<const std::uint8_t> bytes;
  Digest header_digest{};
};

// Checks every structural rule of the image and returns it, or the first
// rule it breaks. Copies no section bytes.
ImageResult<ProgramImage> read_image(std::span<const std::uint8_t> bytes);

// A section's bytes: a view of the image buffer for a section stored as is,
// an owned buffer for one that was decoded.
class SectionBytes {
public:
  static SectionBytes view(std::span<const std::uint8_t> bytes) { return SectionBytes(bytes); }
  static SectionBytes owned(std::vector<std::uint8_t> bytes) { return SectionBytes(std::move(bytes)); }

  bool is_owned() const { return owned_; }
  std::span<const std::uint8_t> bytes() const { return owned_ ? std::span<const std::uint8_t>(buffer_) : view_; }

private:
  explicit SectionBytes(std::span<const std::uint8_t> view) : view_(view) {}
  explicit SectionBytes(std::vector<std::uint8_t> buffer) : buffer_(std::move(buffer)), owned_(true) {}

  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> buffer_;
  bool owned_ = false;
};

// Reads section `index` (below image.sections.size()), decoding it when it
// is compressed, and checks its digest. Errors have code zq_corrupt.
ImageResult<SectionBytes> read_section(const ProgramImage& image, std::size_t index);

// The SHA-256 of the image's canonical header (sections as if stored as
// is), from the fields read_image filled.
Digest header_digest(const ProgramImage& image);

// The checks read_image applies to single records; also usable on texts
// that did not come from an image. Refusals are image_damaged errors.
ImageResult<std::string> record_text(std::span<const std::uint8_t> bytes, std::string_view label);
ImageResult<std::vector<OwnerEntry>> check_owner_record(std::string_view text);
ImageResult<std::vector<std::string>> check_sites_record(std::string_view text);
ImageResult<std::vector<std::string>> check_secrets_record(std::string_view text);
ImageResult<NeedsRecord> check_needs_record(std::string_view text);
ImageResult<void> valid_needs_path(std::string_view path);
ImageResult<std::vector<ActorEntry>> check_actor_record(std::string_view text);
ImageResult<ActorEntry> read_actor_line(std::string_view line);
ImageResult<void> check_internet_declaration(std::span<const std::string> requirements, std::size_t site_lines,
                                             bool code_is_component);
bool valid_image_site(std::string_view line);
bool valid_method_name(std::string_view text);
bool valid_world_name(std::string_view text);
bool valid_version_text(std::string_view text);
bool valid_machine_label(std::string_view text);
bool valid_actor_name(std::string_view text);
bool valid_schema_text(std::string_view text);

// The first 40 characters of `text` with the control characters among them
// left out: how refusals quote input.
std::string message_excerpt(std::string_view text);

std::string actor_entry_text(const ActorEntry& entry);
std::string actor_record_text(std::span<const ActorEntry> entries);
std::string needs_entry_text(const NeedsEntry& entry);
std::string needs_record_text(const NeedsRecord& needs);

// "0x05": how messages write a record tag or a kind byte.
std::string hex_tag(std::uint8_t tag);

}  // namespace tazuri_zq
