// The kernel's own reading of a program image: only the magic and the
// header, to learn what a program is called and declares. Its refusals are
// plain sentences (no code) that speak of "this machine".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tazuri_kernel/sites.hpp>
#include <tazuri_zq/image.hpp>

namespace tazuri_kernel {

using tazuri_zq::ActorEntry;
using tazuri_zq::OwnerEntry;

struct KernelHeader {
  std::string world;
  std::vector<std::string> requirements;
  std::vector<OwnerEntry> owner;
  std::vector<Site> sites;
  std::optional<std::string> name;
  std::optional<std::string> version;  // kept lossily
  std::optional<std::string> summary;  // kept lossily
  std::optional<std::string> needs;    // the record's text, not parsed
  std::optional<std::string> scope;
  std::optional<std::string> command_line;
  std::optional<std::string> minimum_executor;  // not checked as a version
  std::optional<std::string> rungs;
  std::optional<std::vector<ActorEntry>> actor;
  std::optional<std::vector<std::string>> secrets;
  bool has_program_module = false;
};

// Reads the header of `bytes` (the whole file or any prefix holding the
// header); the answer owns everything it keeps.
std::expected<KernelHeader, std::string> kernel_read_header(std::span<const std::uint8_t> bytes);

// A cursor over a byte range for the kernel's reading.
struct KernelCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  std::size_t remaining() const { return bytes.size() - pos; }
};

// An unsigned 32-bit number in its shortest form, or the bare sentence.
std::expected<std::uint32_t, std::string> kernel_take_number(KernelCursor& cursor);
// Steps over one number of at most ten bytes without checking its form.
bool kernel_skip_number(KernelCursor& cursor);

std::expected<std::string, std::string> kernel_record_text(std::span<const std::uint8_t> bytes, std::uint8_t tag);
std::string kernel_record_text_lossy(std::span<const std::uint8_t> bytes);
std::string header_damaged(std::string_view sentence);
std::expected<std::vector<std::string>, std::string> kernel_read_requirements(std::span<const std::uint8_t> bytes);
// Whether the section table lists a module named "program" among its first
// 256 entries; never refuses.
bool kernel_scan_sections(std::span<const std::uint8_t> bytes);
std::expected<void, std::string> kernel_check_internet(const KernelHeader& header);

// The line records as the kernel checks them: fixed sentences that quote
// nothing of the input.
std::expected<std::vector<OwnerEntry>, std::string> kernel_check_owner_record(std::string_view text);
std::expected<std::vector<std::string>, std::string> kernel_check_secrets_record(std::string_view text);
std::expected<std::vector<Site>, std::string> kernel_check_sites_record(std::string_view text);
std::expected<std::vector<ActorEntry>, std::string> kernel_check_actor_record(std::string_view text);
std::expected<ActorEntry, std::string> kernel_read_actor_line(std::string_view line);
bool kernel_valid_method_name(std::string_view text);
bool kernel_valid_machine_label(std::string_view text);
bool is_schema_text(std::string_view text);

}  // namespace tazuri_kernel
