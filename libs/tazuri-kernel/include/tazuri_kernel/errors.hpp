// The machine file system's one error type, with the exact texts a person
// sees at the machine's shell and the codes programs branch on, and the
// small text helpers that kernel messages share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tazuri_kernel {

enum class FsErrorKind : std::uint8_t {
  NotFound,
  NotADirectory,
  IsADirectory,
  Exists,
  NotEmpty,
  NoSpace,
  Denied,
  ReadOnly,
  HostKept,
  TooLarge,
  TooDeep,
  InvalidPath,
  Io,
  Message,
};

// One variant and, for all but NoSpace, one text: a path for the path
// variants, a whole message for Io and Message.
struct FsError {
  FsErrorKind kind = FsErrorKind::Io;
  std::string text;

  static FsError no_space() { return {FsErrorKind::NoSpace, {}}; }
  static FsError io(std::string message) { return {FsErrorKind::Io, std::move(message)}; }
  bool operator==(const FsError&) const = default;
};

// The depth limit that TooDeep's text names.
inline constexpr unsigned max_folder_depth = 128;

// Sentences the kernel writes whole, shown without the "I/O error: " prefix.
inline constexpr std::string_view disk_too_busy_message =
    "the machine had too much to do on its disk at once, and stopped partway";
inline constexpr std::string_view read_ceiling_suffix = ", and commands here read files of up to 16 MiB";
inline constexpr std::string_view folder_full_suffix =
    " is full: a folder holds 256 KiB of names. Put more in another folder";

std::string fs_error_text(const FsError& error);
// "fs_not_found" and so on; HostKept shares fs_read_only and Message fs_io.
std::string_view fs_error_code(FsErrorKind kind);

// A disk's failure text as an FsError: "kv_quota_exceeded..." is NoSpace,
// "kv_call_cap..." the too-busy sentence, anything else Io with the text.
FsError disk_failure_error(std::string_view failure);

// "1 byte", "1023 bytes", "1.5 KiB", "2 MiB", ... up to PiB.
std::string size_text(std::uint64_t bytes);
// The size text, written exactly ("16,777,217 bytes") when it would read
// like the smaller limit's.
std::string size_text_against(std::uint64_t bytes, std::uint64_t limit);
// "1,234,567".
std::string thousands_text(std::uint64_t number);
// At most 80 characters: the first 79 and "…" when the text is longer.
std::string clip_for_message(std::string_view text);

}  // namespace tazuri_kernel
