// Folder reports (OSC 7) read out of shell output across reads.
#include "shell/cwd_report.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(CwdReport, PayloadToFolder) {
  struct Case {
    std::string payload;
    std::optional<std::string> folder;
  } cases[] = {
      {"file://h/home/a%20b", "/home/a b"},
      {"file:///tmp", "/tmp"},
      {"  file://h/x  ", "/x"},
      {"file://h/%4a%4A", "/JJ"},
      {"file://h/100%", "/100%"},      // a % without two hex digits stays
      {"file://h/%zz", "/%zz"},
      {"file://h/%ff", "/\xEF\xBF\xBD"},  // a decoded byte that is not UTF-8
      {"file://h", std::nullopt},      // host without a path
      {"http://h/x", std::nullopt},
      {"file:/", std::nullopt},
      {"file://h/\xff", std::nullopt},  // payload not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(cwd_from_report(c.payload), c.folder) << c.payload;
}

TEST(CwdReport, ScanAcrossChunks) {
  std::string tail;
  // Split in the introducer, then in the payload, ended by ESC \ split too.
  EXPECT_EQ(scan_cwd_reports(tail, "prompt \x1b]"), std::nullopt);
  EXPECT_EQ(scan_cwd_reports(tail, "7;file://h/srv/a%20b"), std::nullopt);
  EXPECT_EQ(scan_cwd_reports(tail, "/c\x1b"), std::nullopt);
  EXPECT_EQ(scan_cwd_reports(tail, "\\$ "), "/srv/a b/c");
  EXPECT_EQ(tail, "$ ");
}

TEST(CwdReport, LastReportWinsAndBadOnesAreSkipped) {
  std::string tail;
  auto folder = scan_cwd_reports(tail, "\x1b]7;file:///one\x07\x1b]7;nope\x07\x1b]7;file:///two\x07\x1b]7;x\x07");
  EXPECT_EQ(folder, "/two");
}

TEST(CwdReport, CarryOver) {
  std::string tail;
  scan_cwd_reports(tail, std::string(100, 'x'));
  EXPECT_EQ(tail, "");
  scan_cwd_reports(tail, std::string(10, 'y'));
  EXPECT_EQ(tail, std::string(10, 'y'));
  tail.clear();
  // An introducer cut at the end of a long chunk is kept.
  scan_cwd_reports(tail, std::string(100, 'x') + "\x1b]7");
  EXPECT_EQ(tail, "\x1b]7");
  EXPECT_EQ(scan_cwd_reports(tail, ";file:///k\x07"), "/k");
}

TEST(CwdReport, UnendedReportIsBounded) {
  std::string tail;
  scan_cwd_reports(tail, "\x1b]7;file:///");
  for (int i = 0; i < 100; ++i) scan_cwd_reports(tail, std::string(1000, 'a'));
  EXPECT_LE(tail.size(), kCwdReportCarryLimit);
}

}  // namespace
}  // namespace tolvane
