// The machine file system as the host sees it while the machine's kernel
// is suspended: folders and files laid over the machine disk's key-value
// store (node records, folder listings, 64 KiB blocks, the superblock and
// the freeing list), the synthetic /bin, /net and /etc, and the caches that
// spare reads. Every change is written to the disk when it is made.
//
// A Vfs belongs to the thread that opened it; debug builds assert it.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tazuri_kernel/disk_kv.hpp>
#include <tazuri_kernel/errors.hpp>
#include <tazuri_kernel/fs_scope.hpp>
#include <tazuri_kernel/glob.hpp>
#include <tazuri_kernel/paths.hpp>
#include <tazuri_kernel/services.hpp>

namespace tazuri_kernel {

// The node-number plan.
inline constexpr std::uint64_t root_node = 1;
// Bit 59, which is 0x0800000000000000. The fixed numbers rise in the order ordinary nodes, /net,
// system files, /bin, so a node's range can be told by comparing numbers; moving one constant past
// another would break that order.
inline constexpr std::uint64_t net_node = std::uint64_t{1} << 59;
// Bits 59 and 58 together, halfway between net_node and bin_node. That leaves 2^58 - 1 numbers
// above net_node before this range begins.
inline constexpr std::uint64_t system_file_node = 0x0C00000000000000;
inline constexpr std::uint64_t bin_node = std::uint64_t{1} << 60;
// Ordinary nodes are numbered below /net; the counter refuses to reach it.
inline constexpr std::uint64_t ordinary_node_end = net_node;

// A file's block count is its size divided by this, rounded up: 65,536 bytes fill one block and
// 65,537 bytes need two.
inline constexpr std::uint64_t block_size = 65536;
// 1 GiB, or 16,384 full blocks, so a block count or index fits easily in 32 bits.
inline constexpr std::uint64_t max_node_size = 1073741824;
inline constexpr std::uint64_t write_ceiling = 16777216;
// 256 blocks of 64 KiB are exactly write_ceiling (16,777,216 bytes), so these two and block_size
// have to change together.
inline constexpr std::uint64_t large_file_blocks = 256;
inline constexpr std::size_t listing_ceiling = 262144;
inline constexpr std::size_t line_index_floor = 16384;
// 8 MiB, half of write_ceiling, so a file of the largest size under that ceiling is bigger than
// the whole budget.
inline constexpr std::size_t content_cache_budget = 8388608;
// Four full blocks are 256 KiB, few enough that a plain walk over the deque finds an entry.
inline constexpr std::size_t block_cache_entries = 4;

// Caps on values read from the disk, which the machine's guest writes: a
// larger value is damage, refused before it is decoded.
inline constexpr std::size_t node_record_value_cap = 65536;
inline constexpr std::size_t superblock_value_cap = 65536;
inline constexpr std::size_t freeing_value_cap = 4 * 1024 * 1024;

using Bytes = std::vector<std::uint8_t>;
using Listing = std::map<std::string, std::uint64_t>;

// A place in the listing text held as numbers, not as a string_view, so it stays right when the
// string is moved or reallocated. Any edit that shifts bytes makes the later spans wrong.
struct LineSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};
using LineIndex = std::unordered_map<std::string, LineSpan>;

// One folder's listing in its stored text form, with an index by name to find a line without
// scanning. The text and the index describe each other and must be replaced together.
struct LastListing {
  std::uint64_t folder = 0;
  std::string text;
  LineIndex index;
  std::size_t blanked = 0;
};

struct FolderEntry {
  std::string name;
  std::optional<std::string> owner;
  std::uint64_t number = 0;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  std::uint16_t mode = 0;
  NodeKind kind = NodeKind::File;
  bool operator==(const FolderEntry&) const = default;
};

struct NetNode {
  std::string machine;
  std::string path;
  std::uint64_t number = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  // Octal: read and write for the owner, read for the group and others. It is also the starting
  // value for a folder, which has no execute bits unless they are set.
  std::uint16_t mode = 0644;
  bool folder = false;
};

struct FabricRequest {
  std::string target;  // the machine label
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// A far machine's answer, whatever its status. The status is data inside a successful result, so a
// caller has to look at it as well as at whether fetch gave a value.
struct FabricResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// How requests reach other machines; supplied by an embedder, none here.
class FabricLink {
public:
  virtual ~FabricLink() = default;
  // A failure here is bare text, while net_request answers with an FsError, so the text has to be
  // turned into one on the way up.
  virtual std::expected<FabricResponse, std::string> fetch(const FabricRequest& request) = 0;
};

struct Vfs {
  std::shared_ptr<DiskKv> disk;
  std::vector<std::string> bin_names;
  // Starts at 2 because root_node is 1; ordinary numbers therefore run from 2 to 2^59 - 1.
  std::uint64_t next_node = 2;
  bool reload_superblock = false;

  std::unordered_map<std::uint64_t, NodeRecord> records;
  // Folder contents by folder number, the source of the pointers vfs_load_listing hands out.
  // Growth of the map leaves its elements in place, but erasing or replacing an entry ends or
  // changes what such a pointer shows.
  std::unordered_map<std::uint64_t, Listing> listings;
  std::optional<LastListing> last_listing;

  // Keyed by node and block index together. Byte 200,000 of a file lies in block 3, which starts
  // at 196,608, at position 3,392 inside it.
  struct CachedBlock {
    std::uint64_t node = 0;
    std::uint64_t index = 0;
    Bytes bytes;
  };
  std::deque<CachedBlock> blocks;  // least recently used first

  std::unordered_map<std::uint64_t, Bytes> contents;
  // The bytes held in contents. This total, the map and the queue describe one cache, so adding,
  // resizing or dropping an entry must update them together; the total is unsigned and would wrap
  // if an entry were subtracted twice.
  std::size_t contents_total = 0;
  std::deque<std::uint64_t> contents_queue;  // least recently used first

  // No value differs from an empty set: the first means no set is held in memory, the second that
  // the set is known and has nothing in it.
  std::optional<std::set<std::uint64_t>> freeing;

  // Keyed by node number, so finding a node by its machine and path means looking through the
  // values.
  std::map<std::uint64_t, NetNode> net_nodes;
  // Begins one above net_node, since that number stands for /net itself.
  std::uint64_t next_net_node = net_node + 1;
  std::shared_ptr<FabricLink> fabric;

  // Starts with no links and no identity, for which acts_for_machine() is true: until a
  // RunScopeGuard is in place, the Vfs acts as the machine itself.
  ScopeChain chain;
  // Null means no list is held yet, which differs from a list without traps. The list is const and
  // shared, so a reader holding it is not disturbed when the cache is given another.
  std::shared_ptr<const std::vector<Glob>> ice_traps;

  std::shared_ptr<GrantService> grants;
  std::shared_ptr<EgressService> egress;
  std::shared_ptr<OwnerSurfaces> surfaces;

  // Taken when the struct is constructed, so the thread that builds the Vfs is the one that must
  // go on using it.
  std::thread::id owner_thread = std::this_thread::get_id();
};

struct OpenedVfs {
  std::shared_ptr<Vfs> vfs;
  bool created = false;
};

// While it lives, the Vfs acts for a run: its scope link is pushed onto the
// chain and its identity (when it has one) ends the chain. Program calls
// are served only inside such a guard, so a scoped run is never served with
// the whole disk.
class RunScopeGuard {
public:
  // No scope and an empty scope differ: the first pushes no link, the second pushes a link without
  // entries that must still allow each access. Nested guards add links, and as every link must
  // allow, an inner run cannot reach more than the outer one.
  RunScopeGuard(Vfs& vfs, std::optional<FsScope> scope, std::optional<Identity> identity);
  // Puts the chain back as it was, so nested guards must end in the reverse order of their making,
  // as they do when they are local variables.
  ~RunScopeGuard();
  // A copy would undo the same push a second time. Declaring these also leaves the guard without
  // move operations.
  RunScopeGuard(const RunScopeGuard&) = delete;
  RunScopeGuard& operator=(const RunScopeGuard&) = delete;

private:
  // A plain reference, so the Vfs must outlive the guard.
  Vfs& vfs_;
  bool pushed_scope_ = false;
  // Empty when the chain had no identity before, so assigning it back restores that case as well.
  std::optional<Identity> previous_identity_;
};

using FsResult = std::expected<void, FsError>;
template <typename T>
using FsValue = std::expected<T, FsError>;

// Opening and the superblock.
[[nodiscard]] FsValue<OpenedVfs> vfs_open(std::shared_ptr<DiskKv> disk, std::vector<std::string> bin_names, std::uint64_t now);
[[nodiscard]] FsResult vfs_write_superblock(Vfs& vfs);
[[nodiscard]] FsResult vfs_reload_superblock(Vfs& vfs);
// A node record holds its parent's number but no name; the name stands in the parent's listing, so
// a path is found by climbing from parent to parent.
[[nodiscard]] FsValue<std::string> vfs_path_of(Vfs& vfs, std::uint64_t node);
// The set comes back as a copy, so changing it does not change the Vfs; additions go through
// vfs_add_to_freeing.
[[nodiscard]] FsValue<std::set<std::uint64_t>> vfs_freeing_set(Vfs& vfs);

// Node records and numbers.
std::expected<NodeRecord, FsError> decode_node_record(std::uint64_t node, std::span<const std::uint8_t> value);
[[nodiscard]] FsValue<NodeRecord> vfs_node_record(Vfs& vfs, std::uint64_t node);
[[nodiscard]] FsValue<NodeRecord> vfs_node_by_id(Vfs& vfs, std::uint64_t node);
[[nodiscard]] FsValue<std::uint64_t> vfs_next_node_number(Vfs& vfs);
std::optional<std::string> vfs_identity_name(const Vfs& vfs);
bool vfs_is_large_file(const NodeRecord& record);
// Needs no Vfs, as the answer depends on the two texts alone: "/net" with "../home" joins to
// "/home", which is under neither tree.
bool vfs_is_net_or_bin(std::string_view base, std::string_view path);
[[nodiscard]] FsResult vfs_refresh(Vfs& vfs);
void mapped_forget(Vfs& vfs, std::uint64_t node);
void mapped_forget_all(Vfs& vfs);

// Listings.
Listing decode_listing(std::span<const std::uint8_t> value);
// The cached listing, read from the disk the first time; the pointer holds
// until the Vfs next changes.
[[nodiscard]] FsValue<const Listing*> vfs_load_listing(Vfs& vfs, std::uint64_t folder);
// Is given no listing, so the change must already be in the Vfs's cached one.
[[nodiscard]] FsResult vfs_save_listing(Vfs& vfs, std::uint64_t folder);
// An index passed in must have been made for this very text, since its spans are positions in it;
// pass none when there is no such index.
[[nodiscard]] FsResult vfs_store_listing(Vfs& vfs, std::uint64_t folder, std::string text, std::optional<LineIndex> index,
                                         std::size_t blanked);
struct EntryChange {
  std::string name;
  std::uint64_t number = 0;
  // False, the default, takes the name out. A rename inside one folder can thus travel as a
  // removal and an addition in a single vfs_update_listing call.
  bool add = false;
};
[[nodiscard]] FsResult vfs_update_listing(Vfs& vfs, std::uint64_t folder, std::span<const EntryChange> changes);
[[nodiscard]] FsResult vfs_add_entry(Vfs& vfs, std::uint64_t folder, std::string_view name, std::uint64_t node, std::uint64_t time);
[[nodiscard]] FsResult vfs_remove_entry(Vfs& vfs, std::uint64_t folder, std::string_view name, std::uint64_t time);
void vfs_forget_listing(Vfs& vfs, std::uint64_t folder);
[[nodiscard]] FsValue<std::uint64_t> vfs_make_folder(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t time);
[[nodiscard]] FsValue<std::vector<FolderEntry>> vfs_list_folder(Vfs& vfs, std::string_view base, std::string_view path);
[[nodiscard]] FsValue<std::vector<FolderEntry>> vfs_read_dir(Vfs& vfs, std::string_view base, std::string_view path);

// Blocks, caches, ranged writes and freeing.
[[nodiscard]] FsValue<Bytes> vfs_load_block(Vfs& vfs, std::uint64_t node, std::uint64_t index);
// The bytes are a copy; changes to them reach the cache when they are handed to block_cache_put.
[[nodiscard]] FsValue<Bytes> block_cache_get(Vfs& vfs, std::uint64_t node, std::uint64_t index);
void block_cache_put(Vfs& vfs, std::uint64_t node, std::uint64_t index, Bytes bytes);
void block_cache_forget(Vfs& vfs, std::uint64_t node);
void content_cache_put(Vfs& vfs, std::uint64_t node, Bytes content);
void content_cache_forget(Vfs& vfs, std::uint64_t node);
// new_size is the file's size after the write. For a file of 10 bytes, 4 bytes written at offset 2
// leave it at 10, and 4 bytes written at offset 8 make it 12.
void content_cache_patch(Vfs& vfs, std::uint64_t node, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                         std::uint64_t new_size);
void content_cache_touch(Vfs& vfs, std::uint64_t node);
[[nodiscard]] FsResult vfs_write_at(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes, std::uint64_t time, std::uint64_t max_size);
[[nodiscard]] FsValue<Bytes> vfs_read_file(Vfs& vfs, std::string_view base, std::string_view path);
[[nodiscard]] FsResult vfs_check_access(Vfs& vfs, std::string_view base, std::string_view path, int mode);
// Returns nothing, so a caller cannot learn of a failure here. The size tells how many blocks the
// node has.
void vfs_discard_node(Vfs& vfs, std::uint64_t node, std::uint64_t size);
[[nodiscard]] FsResult vfs_add_to_freeing(Vfs& vfs, std::uint64_t node);
[[nodiscard]] FsResult vfs_store_freeing(Vfs& vfs);

// Access.
std::vector<NodeRecord> vfs_path_records(Vfs& vfs, std::string_view path);
[[nodiscard]] FsResult vfs_resolve(Vfs& vfs, std::string_view base, std::string_view path, int mode);

// Writing.
struct StoreFailure {
  FsError error;
  // Progress made before the error, so a caller can tell a write that stopped part way from one
  // that stored nothing.
  std::uint64_t stored = 0;
};
// old_blocks is the count before the write, needed when a file shrinks: going from 200,000 bytes
// (4 blocks) to 70,000 (2 blocks) leaves two old blocks over.
[[nodiscard]] std::expected<void, StoreFailure> vfs_store_blocks(Vfs& vfs, std::uint64_t node, std::span<const std::uint8_t> bytes,
                                                                 std::uint32_t old_blocks);
[[nodiscard]] FsValue<std::uint64_t> vfs_write_file(Vfs& vfs, std::string_view base, std::string_view path,
                                                    std::span<const std::uint8_t> bytes, std::uint64_t time);
[[nodiscard]] FsValue<std::uint64_t> vfs_append_file(Vfs& vfs, std::string_view base, std::string_view path,
                                                     std::span<const std::uint8_t> bytes, std::uint64_t time);
[[nodiscard]] FsValue<std::uint64_t> vfs_replace_file(Vfs& vfs, std::string_view base, std::string_view path,
                                                      std::span<const std::uint8_t> bytes, std::uint64_t time);
[[nodiscard]] FsResult vfs_truncate(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t length,
                                    std::uint64_t time);

// Reading, making and removing.
[[nodiscard]] FsValue<Bytes> vfs_read_at(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t offset,
                                         std::uint32_t length);
[[nodiscard]] FsValue<Bytes> vfs_read_content(Vfs& vfs, const NodeRecord& record);
[[nodiscard]] FsValue<NodeRecord> vfs_file_record(Vfs& vfs, std::string_view base, std::string_view path);
// A bare yes or no: an error met during the lookup cannot be told apart from a plain answer.
bool vfs_exists(Vfs& vfs, std::string_view base, std::string_view path);
[[nodiscard]] FsValue<std::uint64_t> vfs_make_dirs(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t time);
[[nodiscard]] FsResult vfs_remove_file(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t time);
[[nodiscard]] FsResult vfs_remove_dir(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t time);
[[nodiscard]] FsResult vfs_free_file(Vfs& vfs, const NodeRecord& record);
[[nodiscard]] FsResult vfs_free_folder(Vfs& vfs, std::uint64_t node);

// Lookup, node reads and system files.
[[nodiscard]] FsValue<std::uint64_t> vfs_lookup(Vfs& vfs, std::string_view base, std::string_view path);
[[nodiscard]] FsValue<Bytes> vfs_read_node(Vfs& vfs, std::uint64_t node, std::string_view path);
// Where a new node goes. For "/a/b/../c" the name is "c", joined is "/a/c" and parent is the
// number of "/a".
struct CreateSpot {
  std::string name;
  std::uint64_t parent = 0;
  std::string joined;
};
[[nodiscard]] FsValue<CreateSpot> vfs_split_for_create(Vfs& vfs, std::string_view base, std::string_view path);
// The index is the one system_file_index gives, such as 3 for /etc/egress. No text is an ordinary
// answer, as persona_text can also give none.
std::optional<std::string> system_file_content(Vfs& vfs, std::size_t index);
[[nodiscard]] FsValue<NodeRecord> system_file_record(Vfs& vfs, std::size_t index);
[[nodiscard]] FsResult vfs_store_node(Vfs& vfs, const NodeRecord& record);

// The /net tree.
bool valid_machine_label(std::string_view label);
// far_path is the path on the other machine, without the /net prefix: "/net/m/a/b" splits into
// machine "m" and path "/a/b".
[[nodiscard]] FsValue<FabricResponse> net_request(Vfs& vfs, std::string_view machine, std::string_view method,
                                                  std::string_view far_path,
                                                  std::vector<std::pair<std::string, std::string>> headers, Bytes body);
[[nodiscard]] FsValue<std::vector<FolderEntry>> net_list_dir(Vfs& vfs, std::string_view machine, std::string_view folder);
std::uint64_t net_node_upsert(Vfs& vfs, std::string_view machine, std::string_view path, bool folder, std::uint64_t size,
                              std::uint64_t mtime);
[[nodiscard]] FsValue<std::uint64_t> net_put(Vfs& vfs, std::string_view machine, std::string_view far_path,
                                             std::span<const std::uint8_t> bytes);
[[nodiscard]] FsResult net_delete(Vfs& vfs, std::string_view machine, std::string_view far_path, bool recursive);

}  // namespace tazuri_kernel
