// The schedule read back from a real schedule.jsonl: cancelled and fired
// entries are retired wherever their line stands, malformed lines are
// logged once and skipped, and a file that cannot be read disables the
// schedule for the run.
#include "daemon/schedule.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

class Schedule : public ::testing::Test {
protected:
  void SetUp() override {
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); }});
  }
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
  testkit::TempDir temp_;
  std::vector<std::string> lines;
};

TEST_F(Schedule, PendingEntriesAreTheAddsNeverRetired) {
  testkit::write_file(temp_.path() / "schedule.jsonl",
                      "{\"op\":\"fired\",\"id\":\"b\"}\r\n"
                      "{\"op\":\"add\",\"id\":\"a\",\"mode\":\"say\"}\n"
                      "   \n"
                      "{\"op\":\"add\",\"id\":\"b\"}\n"
                      "{\"op\":\"add\",\"id\":\"c\"} tail\n"
                      "{\"op\":\"add\",\"id\":\"d\"}\n"
                      "{\"op\":\"cancel\",\"id\":\"a\"}\n"
                      "{\"op\":\"add\",\"id\":\"e\"}\n");
  auto store = schedule_load(temp_.path());
  ASSERT_TRUE(store);
  ASSERT_EQ(store->pending.size(), 2u);
  EXPECT_EQ(store->pending[0].id, "d");
  EXPECT_EQ(store->pending[1].id, "e");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("daemon schedule :: malformed log line: ")) << lines[0];
  EXPECT_EQ(lines[1], "daemon schedule :: loaded 2 pending entries");
}

TEST_F(Schedule, LinesMustBeOneObjectWithAnOpAndAnId) {
  EXPECT_TRUE(schedule_line_read("{\"op\":\"add\",\"id\":\"x\"}  \t"));
  EXPECT_FALSE(schedule_line_read("{\"op\":\"add\",\"id\":\"x\"} {}"));
  EXPECT_FALSE(schedule_line_read("{\"op\":\"pause\",\"id\":\"x\"}"));
  EXPECT_FALSE(schedule_line_read("{\"op\":\"add\"}"));
  EXPECT_FALSE(schedule_line_read("[1]"));
  std::string deep = "{\"op\":\"add\",\"id\":\"x\",\"n\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(schedule_line_read(deep));
}

TEST_F(Schedule, AMissingFileIsEmptyAndAnUnreadableOneDisablesIt) {
  auto empty = schedule_load(temp_.path() / "fresh");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pending.empty());
  fs::create_directories(temp_.path() / "odd" / "schedule.jsonl");
  EXPECT_FALSE(schedule_load(temp_.path() / "odd"));
  EXPECT_TRUE(lines.back().starts_with("daemon: schedule open failed (no scheduled actions): ")) << lines.back();
}

}  // namespace
}  // namespace tolvane::daemon
