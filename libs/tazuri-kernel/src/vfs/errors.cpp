// FsError texts and codes, and how kernel messages write sizes and quote
// values.
#include <tazuri_kernel/errors.hpp>

#include <cstdio>

#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

// For most kinds the error's text is the path and the ending is added here. NoSpace leaves the
// text out, and Message is returned as it stands.
std::string fs_error_text(const FsError& error) {
  const std::string& t = error.text;
  switch (error.kind) {
    case FsErrorKind::NotFound: return t + ": No such file or directory";
    case FsErrorKind::NotADirectory: return t + ": Not a directory";
    case FsErrorKind::IsADirectory: return t + ": Is a directory";
    case FsErrorKind::Exists: return t + ": File exists";
    case FsErrorKind::NotEmpty: return t + ": Directory not empty";
    case FsErrorKind::NoSpace: return "No space left on device";
    case FsErrorKind::Denied: return t + ": Permission denied";
    case FsErrorKind::ReadOnly: return t + ": Read-only file system";
    case FsErrorKind::HostKept: return t + " is kept by the computer holding this machine";
    case FsErrorKind::TooLarge: return t + ": File too large";
    case FsErrorKind::TooDeep: return t + ": too many levels of directories (at most 128)";
    case FsErrorKind::InvalidPath: return t + ": Invalid path";
    case FsErrorKind::Io:
      // These three are already complete sentences for the reader, so they go out without the I/O
      // prefix.
      if (t == disk_too_busy_message || t.ends_with(read_ceiling_suffix) || t.ends_with(folder_full_suffix)) return t;
      return "I/O error: " + t;
    case FsErrorKind::Message: break;
  }
  return t;
}

// The codes are coarser than the kinds: HostKept shares the read-only code, and Message falls to
// the I/O code at the end.
std::string_view fs_error_code(FsErrorKind kind) {
  switch (kind) {
    case FsErrorKind::NotFound: return "fs_not_found";
    case FsErrorKind::NotADirectory: return "fs_not_a_directory";
    case FsErrorKind::IsADirectory: return "fs_is_a_directory";
    case FsErrorKind::Exists: return "fs_exists";
    case FsErrorKind::NotEmpty: return "fs_not_empty";
    case FsErrorKind::NoSpace: return "fs_no_space";
    case FsErrorKind::Denied: return "fs_denied";
    case FsErrorKind::ReadOnly:
    case FsErrorKind::HostKept: return "fs_read_only";
    case FsErrorKind::TooLarge: return "fs_too_large";
    case FsErrorKind::TooDeep: return "fs_too_deep";
    case FsErrorKind::InvalidPath: return "fs_invalid_path";
    case FsErrorKind::Io:
    case FsErrorKind::Message: break;
  }
  return "fs_io";
}

// Matches on the start of the failure, so any detail after the prefix is ignored. A failure with
// neither prefix keeps its whole text as an I/O error.
FsError disk_failure_error(std::string_view failure) {
  if (failure.starts_with("kv_quota_exceeded")) return FsError::no_space();
  if (failure.starts_with("kv_call_cap")) return FsError::io(std::string(disk_too_busy_message));
  return FsError::io(std::string(failure));
}

// Counts in steps of 1024 with one decimal, dropping a ".0": 1536 gives "1.5 KiB" and 2048 gives
// "2 KiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double x = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The limit is 1023.95 because one decimal would round anything from there up to 1024.0. So
  // 1048575 bytes, about 1023.999 KiB, moves up a unit and reads "1 MiB". Stopping at unit 4 keeps
  // the index inside the table.
  while (x >= 1023.95 && unit < 4) {
    x /= 1024.0;
    ++unit;
  }
  char number[64];
  std::snprintf(number, sizeof number, "%.1f", x);
  std::string text = number;
  if (text.size() >= 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text + " " + units[unit];
}

std::string thousands_text(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one before the 2
    // and one before the 5. The test on i keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Avoids a message saying 1 MiB is over a limit of 1 MiB. With a limit of 1048576, a size of
// 1048577 rounds to the same text and is written "1,048,577 bytes" instead.
std::string size_text_against(std::uint64_t bytes, std::uint64_t limit) {
  std::string text = size_text(bytes);
  if (limit < bytes && size_text(limit) == text) return thousands_text(bytes) + " bytes";
  return text;
}

// Counts characters and not bytes, so the cut never splits a UTF-8 sequence. Up to 80 characters
// come back whole; 81 or more become the first 79 and an ellipsis, again 80. The scan stops at the
// 81st, however long the text is.
std::string clip_for_message(std::string_view text) {
  std::size_t pos = 0;
  std::size_t count = 0;
  std::size_t cut = 0;  // byte length of the first 79 characters
  while (pos < text.size()) {
    tazuri_zq::detail::next_scalar(text, pos);
    ++count;
    if (count == 79) cut = pos;
    if (count > 80) return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
  }
  return std::string(text);
}

}  // namespace tazuri_kernel
