// Arbitrary bytes through the kernel's readers of outside text: sites as
// people type them, the sites, scope and identity a run's environment
// carries, path joining, and the kernel's reading of an image header; then
// the same bytes as a machine disk's values (fuzz_disk).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <tazuri_kernel/build_notes.hpp>
#include <tazuri_kernel/errors.hpp>
#include <tazuri_kernel/header.hpp>
#include <tazuri_kernel/paths.hpp>
#include <tazuri_kernel/run_env.hpp>
#include <tazuri_kernel/sites.hpp>

void fuzz_disk(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto site = tazuri_kernel::parse_site(text)) {
    // What the reader accepts, the machine's own stricter test must accept.
    if (!tazuri_kernel::valid_host_name(site->name)) __builtin_trap();
  }
  if (auto sites = tazuri_kernel::parse_net_sites(text)) {
    if (sites->size() > 64) __builtin_trap();
  }
  if (auto scope = tazuri_kernel::parse_fs_scope(text)) {
    for (const auto& e : *scope) {
      if (tazuri_kernel::vfs_join_path("/", e.path) != e.path) __builtin_trap();
    }
  }
  (void)tazuri_kernel::parse_writes_as(text);
  (void)tazuri_kernel::vfs_join_path("/a/b", text);
  (void)tazuri_kernel::cut_query_fragment(text);
  (void)tazuri_kernel::clip_for_message(text);
  (void)tazuri_kernel::kernel_check_sites_record(text);
  (void)tazuri_kernel::kernel_check_owner_record(text);
  (void)tazuri_kernel::kernel_check_actor_record(text);
  const std::span<const std::uint8_t> bytes(data, size);
  (void)tazuri_kernel::kernel_read_header(bytes);
  (void)tazuri_kernel::note_if_program_image(bytes, "/work/app.zq");
  (void)tazuri_kernel::parse_programs_built(bytes);
  fuzz_disk(data, size);
  return 0;
}
