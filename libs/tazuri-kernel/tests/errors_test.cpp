// FsError texts and codes, and the size and clipping texts of kernel
// messages.
#include <tazuri_kernel/errors.hpp>

#include <gtest/gtest.h>

namespace {

using namespace tazuri_kernel;

// Fixes the exact wording and codes that file-system errors show to users, along with the helpers
// that put sizes and clipped text into messages. Most of it is tables of inputs and expected
// strings, so a changed word fails here. Several kinds share a code, so a code alone doesn't
// identify the kind. An I/O detail normally gets the prefix "I/O error: ", but certain complete
// sentences are shown as they are: adding "!" to the busy message is enough to bring the prefix
// back.
TEST(FsErrors, TextsAndCodes) {
  struct Row {
    FsError error;
    std::string text;
    std::string_view code;
  };
  const std::vector<Row> rows = {
      {{FsErrorKind::NotFound, "/a"}, "/a: No such file or directory", "fs_not_found"},
      {{FsErrorKind::NotADirectory, "/a"}, "/a: Not a directory", "fs_not_a_directory"},
      {{FsErrorKind::IsADirectory, "/a"}, "/a: Is a directory", "fs_is_a_directory"},
      {{FsErrorKind::Exists, "/a"}, "/a: File exists", "fs_exists"},
      {{FsErrorKind::NotEmpty, "/a"}, "/a: Directory not empty", "fs_not_empty"},
      {FsError::no_space(), "No space left on device", "fs_no_space"},
      {{FsErrorKind::Denied, "/a"}, "/a: Permission denied", "fs_denied"},
      {{FsErrorKind::ReadOnly, "/a"}, "/a: Read-only file system", "fs_read_only"},
      {{FsErrorKind::HostKept, "/etc/grid"}, "/etc/grid is kept by the computer holding this machine", "fs_read_only"},
      {{FsErrorKind::TooLarge, "/a"}, "/a: File too large", "fs_too_large"},
      {{FsErrorKind::TooDeep, "/a"}, "/a: too many levels of directories (at most 128)", "fs_too_deep"},
      {{FsErrorKind::InvalidPath, "/a"}, "/a: Invalid path", "fs_invalid_path"},
      {FsError::io("file 7 lost chunk 2"), "I/O error: file 7 lost chunk 2", "fs_io"},
      {FsError::io(std::string(disk_too_busy_message)), std::string(disk_too_busy_message), "fs_io"},
      {FsError::io(std::string(disk_too_busy_message) + "!"), "I/O error: " + std::string(disk_too_busy_message) + "!", "fs_io"},
      {FsError::io("/x" + std::string(folder_full_suffix)), "/x is full: a folder holds 256 KiB of names. Put more in another folder", "fs_io"},
      {FsError::io("/big is 17 MiB, and commands here read files of up to 16 MiB"),
       "/big is 17 MiB, and commands here read files of up to 16 MiB", "fs_io"},
      {{FsErrorKind::Message, "box-1 says no"}, "box-1 says no", "fs_io"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(fs_error_text(r.error), r.text);
    EXPECT_EQ(fs_error_code(r.error.kind), r.code) << r.text;
  }
}

// The text before the colon picks the error. For a full quota and for the call cap the store's own
// words are replaced, and the kv_io text is kept whole as the detail.
TEST(FsErrors, DiskFailuresByTheirBeginning) {
  EXPECT_EQ(disk_failure_error("kv_quota_exceeded: the service's storage quota is full"), FsError::no_space());
  EXPECT_EQ(disk_failure_error("kv_call_cap: too many"), FsError::io(std::string(disk_too_busy_message)));
  EXPECT_EQ(disk_failure_error("kv_io: broken"), FsError::io("kv_io: broken"));
}

TEST(SizeText, Table) {
  // Rounding can carry into the next unit. 1048524 bytes are 1023.949 KiB and show as 1023.9, but
  // 1048525 are 1023.9502, which would round to 1024.0 KiB and so becomes 1 MiB. PiB is the
  // largest unit, so 2^60 stays 1024 PiB.
  const std::vector<std::pair<std::uint64_t, std::string>> rows = {
      {0, "0 bytes"},          {1, "1 byte"},           {1023, "1023 bytes"},       {1024, "1 KiB"},
      {1536, "1.5 KiB"},       {1048524, "1023.9 KiB"}, {1048525, "1 MiB"},         {2097152, "2 MiB"},
      {16777216, "16 MiB"},    {1ull << 60, "1024 PiB"}, {~0ull, "16384 PiB"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(size_text(bytes), text) << bytes;
  // One byte over the limit would also round to "16 MiB" and look equal to it, so the exact count
  // is shown. 20000000 rounds to 19.1 MiB, which already differs.
  EXPECT_EQ(size_text_against(16777217, 16777216), "16,777,217 bytes");
  EXPECT_EQ(size_text_against(16777216, 16777216), "16 MiB");
  EXPECT_EQ(size_text_against(16777215, 16777216), "16 MiB");  // at or below the limit: never exact
  EXPECT_EQ(size_text_against(20000000, 16777216), "19.1 MiB");
  EXPECT_EQ(thousands_text(1234567), "1,234,567");
  EXPECT_EQ(thousands_text(999), "999");
  EXPECT_EQ(thousands_text(0), "0");
  EXPECT_EQ(thousands_text(1000), "1,000");
}

TEST(ClipForMessage, CountsCharactersNotBytes) {
  // Each character here is two bytes, so 80 of them are 160 bytes and still pass uncut. With 81,
  // the first 79 are kept and the ellipsis makes the 80th.
  std::string e80, e81;
  for (int i = 0; i < 80; ++i) e80 += "\xc3\xa9";
  e81 = e80 + "\xc3\xa9";
  EXPECT_EQ(clip_for_message(e80), e80);
  EXPECT_EQ(clip_for_message(e81), e80.substr(0, 79 * 2) + "\xE2\x80\xA6");
  EXPECT_EQ(clip_for_message(""), "");
}

}  // namespace
