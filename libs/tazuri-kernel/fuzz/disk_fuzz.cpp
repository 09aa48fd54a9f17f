// A machine disk filled with mutated values, then opened and worked on as
// the host would: every value the guest may have written goes through the
// kernel's decoders (superblock, node records, listings, blocks, the
// freeing list, ice traps and trips), and the JSON reader, the run record,
// the boot note, globs and the fabric guard read the raw bytes too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tazuri_kernel/agent_runs.hpp>
#include <tazuri_kernel/boot_note.hpp>
#include <tazuri_kernel/fabric_guard.hpp>
#include <tazuri_kernel/glob.hpp>
#include <tazuri_kernel/json.hpp>
#include <tazuri_kernel/vfs.hpp>

#include "memory_kv.hpp"

namespace {

using namespace tazuri_kernel;

constexpr std::string_view keys[] = {"sb", "i:1", "d:1", "i:2", "d:2", "i:3", "d:3", "b:3:0", "b:3:1", "i:4", "b:4:0",
                                     "fs.freeing", "ice.traps", "ice.tripped", "i:5", "d:5"};

// The input as records: one key byte, two length bytes, the value.
void fill(kernel_test::MemoryKv& kv, std::string_view data) {
  std::size_t pos = 0;
  while (pos + 3 <= data.size()) {
    const std::string_view key = keys[static_cast<unsigned char>(data[pos]) % std::size(keys)];
    const std::size_t length = static_cast<unsigned char>(data[pos + 1]) | (static_cast<std::size_t>(static_cast<unsigned char>(data[pos + 2])) << 8);
    pos += 3;
    const std::string_view value = data.substr(pos, std::min(length, data.size() - pos));
    pos += value.size();
    kv.put(std::string(key), value);
  }
}

void work(Vfs& vfs) {
  for (const char* path : {"/", "/a", "/a/b", "/f", "/etc/grid", "/bin"}) {
    (void)vfs_list_folder(vfs, "/", path);
    (void)vfs_read_file(vfs, "/", path);
    (void)vfs_read_at(vfs, "/", path, 65530, 20);
  }
  for (std::uint64_t n = 1; n <= 5; ++n) (void)vfs_path_of(vfs, n);
  (void)vfs_freeing_set(vfs);
  const std::uint8_t bytes[] = {1, 2, 3};
  (void)vfs_write_at(vfs, "/", "/a/new", 70000, bytes, 1, write_ceiling);
  (void)vfs_truncate(vfs, "/", "/f", 10, 2);
  (void)vfs_make_dirs(vfs, "/", "/a/b/c", 3);
  (void)vfs_write_file(vfs, "/", "/a/b/f", bytes, 4);
  (void)vfs_remove_file(vfs, "/", "/f", 5);
  (void)vfs_remove_dir(vfs, "/", "/a/b", 6);
  (void)agent_runs_list(vfs);
  (void)agent_run_events_since(vfs, "r0123456789ab", 3, 1000);
}

}  // namespace

// Called by the kernel's one fuzz entry (one binary keeps the CI build short).
void fuzz_disk(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kv = std::make_shared<kernel_test::MemoryKv>();
  fill(*kv, text);
  if (auto opened = vfs_open(kv, {"ls"}, 7)) {
    Vfs& vfs = *opened->vfs;
    work(vfs);
    {
      RunScopeGuard run(vfs, normalize_scope_list({{"/a", ScopeMode::Rw}}), Identity{"ada", "/home/ada", std::nullopt, false});
      work(vfs);
    }
    (void)vfs_refresh(vfs);
  }
  (void)decode_node_record(9, std::span(data, size));
  (void)decode_listing(std::span(data, size));
  (void)read_boot_note(std::span(data, size));
  if (auto doc = json_parse_document(text)) (void)json_field_count(*doc, "a");
  (void)agent_run_from_json(text, "r0123456789ab");
  (void)event_line_seq(text);
  const std::size_t half = size / 2;
  if (auto glob = glob_compile(text.substr(0, half))) (void)glob_matches(*glob, text.substr(half));
  (void)library_route(true, text.substr(0, half), text.substr(half));
  (void)is_hub_ask_request(text.substr(0, half), text.substr(half));
}
