// The agent-run store read through a machine's file system: the run list,
// records, and events after a seq, found by bisection in a large log.
#include <gtest/gtest.h>

#include <tazuri_kernel/agent_runs.hpp>
#include <tazuri_kernel/boot_note.hpp>
#include <tazuri_kernel/vfs.hpp>

#include "vfs_test_util.hpp"

namespace {

using namespace tazuri_kernel;
using kernel_test::bytes;
using kernel_test::Disk;

// Checks the agent-run store through a file system on an in-memory disk. The tests write run
// folders, records and event logs with the ordinary file calls, then read them back through the
// store's functions. One test serves a 100 MB log whose blocks are made as they are read, so the
// number of reads can be bounded. The boot note's text form is tested at the end and needs no
// disk.
const std::string id = "r0123456789ab";
const std::string runs = std::string(agent_runs_folder);

// The line is cut or padded to length - 2 before the two closing bytes go on, so it is exactly
// `length` bytes without a line feed. A short length cuts the head too: event(3, 10) gives
// {"seq":3"}, which still begins with a readable seq.
std::string event(std::uint64_t seq, std::size_t length) {
  std::string line = "{\"seq\":" + std::to_string(seq) + ",\"x\":\"";
  line.resize(length - 2, 'x');
  return line + "\"}";
}

// The folders have to exist before the file is written. A second call replaces the log.
// ASSERT_TRUE in a void helper leaves the helper alone, so the calling test runs on after a
// failure here.
void put_events(Disk& disk, const std::string& text) {
  ASSERT_TRUE(vfs_make_dirs(disk.v(), "/", runs + "/" + id, 1));
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", runs + "/" + id + "/events.jsonl", bytes(text), 1));
}

TEST(AgentStore, ListsRunFoldersOnly) {
  Disk disk;
  EXPECT_TRUE(agent_runs_list(disk.v()).empty());
  ASSERT_TRUE(vfs_make_dirs(disk.v(), "/", runs + "/r0123456789ab", 1));
  ASSERT_TRUE(vfs_make_dirs(disk.v(), "/", runs + "/notes", 1));
  // The name has the shape of a run id, but it belongs to a file, so it must not be listed.
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", runs + "/r00000000000a", bytes("x"), 1));
  EXPECT_EQ(agent_runs_list(disk.v()), std::vector<std::string>{"r0123456789ab"});
  // The names run from r000000000100 to r000000000357, which with the earlier run makes 601
  // folders. The list stops at 512 and begins with the lowest id, although r0123456789ab was made
  // first.
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%012x", i + 0x100);
    ASSERT_TRUE(vfs_make_folder(disk.v(), runs, name, 1));
  }
  auto listed = agent_runs_list(disk.v());
  ASSERT_EQ(listed.size(), 512u);
  EXPECT_EQ(listed.front(), "r000000000100");
}

TEST(AgentStore, ReadsRecords) {
  Disk disk;
  const std::string path = runs + "/" + id + "/run.json";
  // With nothing on the disk yet, the error names /var, the first missing folder on the way, and
  // not run.json.
  EXPECT_EQ(agent_run_read(disk.v(), id).error(), "/var: No such file or directory");
  ASSERT_TRUE(vfs_make_dirs(disk.v(), "/", runs + "/" + id, 1));
  std::string text = R"({"schema":1,"id":"r0123456789ab","state":"completed","as":"owner","name":"a","cwd":"/","home":"/","order":"1"})";
  // Spaces after the closing brace keep the JSON valid, so the length alone decides: 2,097,152
  // bytes are read and one more is refused.
  text.resize(max_run_record_bytes, ' ');
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", path, bytes(text), 1));
  EXPECT_TRUE(agent_run_read(disk.v(), id));
  text += ' ';
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", path, bytes(text), 1));
  EXPECT_EQ(agent_run_read(disk.v(), id).error(), "it is 2097153 bytes, more than a record ever is");
  // The byte 0xff occurs nowhere in UTF-8, so the record is refused as text.
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", path, bytes("{\"a\":\"\xff\"}"), 1));
  EXPECT_EQ(agent_run_read(disk.v(), id).error(), "it is not text");
}

TEST(AgentStore, EventsSinceBudgetAndLongLines) {
  Disk disk;
  std::string text;
  // Each line takes 61 bytes with its line feed, which gives the 10 * 61 expected below for seq 11
  // to 20.
  for (int seq = 1; seq <= 20; ++seq) text += event(seq, 60) + "\n";
  // A space after the colon or quotes round the number is enough for a line to have no seq. None
  // of these three lines moves last_seq past 20.
  text += "{\"seq\": 21,\"x\":1}\n{\"seq\":\"22\"}\n" + event(23, 60);  // no seq, no seq, unfinished
  put_events(disk, text);
  auto since10 = agent_run_events_since(disk.v(), id, 10, 1 << 20);
  EXPECT_TRUE(since10.found);
  EXPECT_EQ(since10.last_seq, 20u);
  EXPECT_FALSE(since10.more);
  EXPECT_TRUE(since10.text.starts_with(event(11, 60) + "\n"));
  EXPECT_EQ(since10.text.size(), 10u * 61);
  EXPECT_EQ(agent_run_last_seq(disk.v(), id), std::nullopt) << "the last line has no line feed yet";

  // One line of 61 bytes fits in 100 and two would need 122, so the text ends at a whole line and
  // `more` is set.
  auto budget = agent_run_events_since(disk.v(), id, 0, 100);
  EXPECT_EQ(budget.text, event(1, 60) + "\n");
  EXPECT_TRUE(budget.more);

  put_events(disk, event(1, 300000) + "\n" + event(2, 600000) + "\n" + event(3, 10) + "\n");
  auto long_first = agent_run_events_since(disk.v(), id, 0, 1000);
  EXPECT_EQ(long_first.text.size(), 300001u) << "a first line is taken whatever the budget";
  EXPECT_TRUE(long_first.more);
  auto after = agent_run_events_since(disk.v(), id, 1, 1 << 30);
  EXPECT_EQ(after.text, event(3, 10) + "\n") << "a line of 600,000 bytes is never delivered";
  EXPECT_EQ(agent_run_last_seq(disk.v(), id), 3u);
  // The number would fit in 64 unsigned bits, and still no seq is taken from it.
  EXPECT_EQ(event_line_seq("{\"seq\":12345678901234567890}"), std::nullopt);
}

// A disk whose one file "/var/lib/agent/runs/<id>/events.jsonl" is a large
// log generated on demand: block k is made when it is read, so 100 MB are
// never held, and the reads are counted.
class GeneratedLog : public kernel_test::MemoryKv {
public:
  static constexpr std::size_t line = 100;
  // While this is 0, block reads go to the stored values, so the file system can be set up
  // normally before generation is switched on.
  std::uint64_t node = 0;
  std::uint64_t size = 0;
  std::size_t block_reads = 0;

  std::expected<std::optional<KvBytes>, KvReadFailure> get(std::string_view key) override {
    const std::string prefix = "b:" + std::to_string(node) + ":";
    // Just the blocks of this one file are generated and counted. Records, listings and other
    // files' blocks still come from the map.
    if (node != 0 && key.starts_with(prefix)) {
      ++block_reads;
      const std::uint64_t k = std::stoull(std::string(key.substr(prefix.size())));
      const std::uint64_t start = k * block_size;
      KvBytes out;
      // The last block ends at `size`. For a block starting past the end the loop doesn't run, and
      // the value is present but empty.
      for (std::uint64_t pos = start; pos < std::min(size, start + block_size); ++pos) out.push_back(byte_at(pos));
      return std::optional<KvBytes>(std::move(out));
    }
    return MemoryKv::get(key);
  }

  // Line i (from 0) holds seq i + 1, padded to 100 bytes with a line feed.
  std::uint8_t byte_at(std::uint64_t pos) const {
    // Any byte follows from its position alone, so blocks can be asked for in any order. Position
    // 98,765,400 gives i = 987654 and at = 0, the first byte of the line with seq 987655.
    const std::uint64_t i = pos / line;
    const std::uint64_t at = pos % line;
    if (at == line - 1) return '\n';
    const std::string head = "{\"seq\":" + std::to_string(i + 1) + ",\"x\":\"";
    if (at < head.size()) return static_cast<std::uint8_t>(head[at]);
    return at == line - 2 ? '"' : (at == line - 3 ? '"' : 'x');
  }
};

TEST(AgentStore, LargeLogIsSearchedByBisection) {
  auto kv = std::make_shared<GeneratedLog>();
  auto vfs = vfs_open(kv, {}, 1)->vfs;
  ASSERT_TRUE(vfs_make_dirs(*vfs, "/", runs + "/" + id, 1));
  // A real one-byte file is written first so that its folder entry and record exist. Then just the
  // record is replaced by one that claims the large size.
  ASSERT_TRUE(vfs_write_file(*vfs, "/", runs + "/" + id + "/events.jsonl", bytes("x"), 1));
  const std::uint64_t n = *vfs_lookup(*vfs, "/", runs + "/" + id + "/events.jsonl");
  const std::uint64_t lines = 1000000;  // 100 MB
  kv->size = lines * GeneratedLog::line;
  kv->put("i:" + std::to_string(n), "v1\nf\n420\n0\n" + std::to_string(kv->size) + "\n" + std::to_string(n - 1) + "\n");
  kv->node = n;
  // The record was put straight into the store, past the Vfs, so the Vfs is refreshed before the
  // log is read.
  ASSERT_TRUE(vfs_refresh(*vfs));

  const std::uint64_t since = 987654;
  // The wanted tail is 12,346 lines of 100 bytes, 1,234,600 in all. The budget of 4,194,304
  // therefore doesn't cut it.
  auto events = agent_run_events_since(*vfs, id, since, 1 << 22);
  EXPECT_TRUE(events.found);
  EXPECT_EQ(events.last_seq, lines);
  EXPECT_EQ(events.text.size(), (lines - since) * GeneratedLog::line);
  EXPECT_TRUE(events.text.starts_with("{\"seq\":987655,"));
  // About log2(100 MB / 64 KiB) ≈ 11 steps of a block or two each, then the
  // scan of the last window and the tail: far from the 1,526 blocks.
  EXPECT_LT(kv->block_reads, 80u);
  EXPECT_EQ(agent_run_last_seq(*vfs, id), lines);
}

// The reader falls back field by field: a missing or unreadable count becomes 1, and `lost` is
// true for the value 1 but not for 2. An unknown version makes the whole note unreadable. The
// writer caps the count at 10000.
TEST(BootNote, WriteAndRead) {
  EXPECT_EQ(write_boot_note(BootKind::First, 0, false), "tazuri-boot-note 1 first\n");
  EXPECT_EQ(write_boot_note(BootKind::Trap, 1, true), "tazuri-boot-note 1 trap\ncount 1 lost 1\n");
  EXPECT_EQ(write_boot_note(BootKind::Reboot, 20000, false), "tazuri-boot-note 1 reboot\ncount 10000 lost 0\n");
  EXPECT_EQ(read_boot_note(bytes(write_boot_note(BootKind::Boot, 3, false))), std::nullopt);
  EXPECT_EQ(read_boot_note(bytes("tazuri-boot-note 1 trap")), (BootNote{BootKind::Trap, 1, false}));
  EXPECT_EQ(read_boot_note(bytes("tazuri-boot-note 1 reboot\ncount x lost 1\n")), (BootNote{BootKind::Reboot, 1, true}));
  EXPECT_EQ(read_boot_note(bytes("tazuri-boot-note 1 reboot\ncount 7 lost 2\n")), (BootNote{BootKind::Reboot, 7, false}));
  EXPECT_EQ(read_boot_note(bytes("tazuri-boot-note 1 reboot\ncount 7")), (BootNote{BootKind::Reboot, 7, false}));
  // 4294967296 is 2^32, one more than 32 bits hold, so the count falls back to 1.
  EXPECT_EQ(read_boot_note(bytes("tazuri-boot-note 1 reboot\ncount 4294967296")), (BootNote{BootKind::Reboot, 1, false}));
  EXPECT_EQ(read_boot_note(bytes("tazuri-boot-note 2 first")), std::nullopt);
}

}  // namespace
