// The companion's long-term memory on the agent platform: the record every
// thread shares (connection, store id, status line, the recent-memory cache
// and the queue of memories whose save failed), the handle one request
// needs, and saving and recalling memories. Every save blocks its thread
// for one request; none runs on the user-interface thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <brammock_sdk/knowledge.hpp>

namespace tolvane::daemon {

enum class MemoryKind : std::uint8_t { Project, Preference, Incident, Person, Note };

// "project", "preference", "incident", "person", "note".
std::string_view memory_kind_name(MemoryKind kind);

struct MemoryRecord {
  std::string id;  // lower-case hyphenated UUID
  std::chrono::sys_time<std::chrono::nanoseconds> at{};
  MemoryKind kind = MemoryKind::Note;
  std::vector<std::string> tags;
  std::string body;
  std::optional<std::string> trigger;
  float salience = 0;
  std::string salience_reason;  // never part of the document
};

struct ReflectionRecord {
  std::string id;
  std::chrono::sys_time<std::chrono::nanoseconds> at{};
  std::string summary;
  std::string delta_reason;
  std::vector<std::string> memories;  // ids
};

// The plain-text documents the store keeps, and their names.
std::string memory_document_text(const MemoryRecord& record);
std::string memory_document_name(const MemoryRecord& record);
std::string reflection_document_text(const ReflectionRecord& record);

// What one request to the store needs, copied out of the shared record.
struct KnowledgeHandle {
  std::optional<std::string> token;
  std::shared_ptr<const brammock_sdk::Client> client;
  std::string store_id;
};

// Puts one named document into the store; the error is the client's text.
using KnowledgeIngest =
    std::function<std::expected<void, std::string>(const KnowledgeHandle&, std::string_view name, std::string_view text)>;

// The store's documents by name: those that hold (any status but
// "FAILED") and those that failed, with their ids.
struct DocumentIndex {
  std::set<std::string> stored;
  std::map<std::string, std::string> failed;
};

// The store's calls, each bounded by the client's 15-second limit: listing
// and reading give none on any failure, and a delete's outcome is not
// looked at.
struct KnowledgeConnection {
  std::optional<std::string> token;
  std::shared_ptr<const brammock_sdk::Client> client;
  KnowledgeIngest ingest;
  std::function<std::optional<std::vector<brammock_sdk::KnowledgeDocument>>(const KnowledgeHandle&)> list;
  std::function<std::optional<brammock_sdk::KnowledgeDocumentDetail>(const KnowledgeHandle&, const std::string& document_id)>
      detail;
  std::function<void(const KnowledgeHandle&, const std::string& document_id)> remove;
  // The platform's search answer as JSON, or its error (a time-out is the
  // error of reason TimedOut).
  std::function<std::expected<nlohmann::json, brammock_sdk::Error>(const KnowledgeHandle&,
                                                                   const brammock_sdk::KnowledgeSearchRequest&)>
      search;
};

// The connection whose calls go to the agent platform through `client`.
KnowledgeConnection knowledge_connection(std::shared_ptr<const brammock_sdk::Client> client,
                                         std::chrono::milliseconds limit = brammock_sdk::knowledge_time_limit);

inline constexpr std::size_t recent_cache_size = 16;

// One per companion. Each field has its own lock; none is held while a
// request runs, and no two are held at once.
struct KnowledgeShared {
  std::filesystem::path folder;
  std::string store_name = "tolvane-memories";
  std::optional<KnowledgeConnection> connection;  // none without a platform token; fixed once made

  std::mutex cache_mutex;
  std::deque<MemoryRecord> recent_cache;  // oldest first, at most 16
  std::mutex queue_mutex;
  std::vector<MemoryRecord> retry_queue;  // lost when the program exits
  std::mutex status_mutex;
  std::string status_line;
  std::mutex store_mutex;
  std::optional<std::string> store_id;  // set once, when the store is resolved
};

// A new record with its first status line.
std::shared_ptr<KnowledgeShared> knowledge_shared_new(std::filesystem::path folder, std::string store_name,
                                                      std::optional<KnowledgeConnection> connection);

inline constexpr std::string_view knowledge_not_configured =
    "brammock not configured — set [brammock].pat in config.toml";
inline constexpr std::string_view knowledge_not_resolved = "knowledge store not resolved (hub unreachable at boot?)";

std::expected<KnowledgeHandle, std::string> knowledge_handle(KnowledgeShared& shared);

// The status line as the window shows it, with the queued saves counted.
std::string knowledge_status(KnowledgeShared& shared);

std::expected<void, std::string> knowledge_save_memory(KnowledgeShared& shared, const MemoryRecord& record);
std::expected<void, std::string> knowledge_save_reflection(KnowledgeShared& shared, const ReflectionRecord& record);

// Caches the memory at once, saves it, and on success retries the queue
// newest first until one fails; a failed save is queued and reported.
std::expected<void, std::string> knowledge_remember(KnowledgeShared& shared, const MemoryRecord& record);

// The newest `n` cached memories, oldest first.
std::vector<MemoryRecord> recent_memories(KnowledgeShared& shared, std::size_t n);

// Empty when the store is not ready or cannot be listed.
DocumentIndex knowledge_document_index(KnowledgeShared& shared);
// Deletes the failed document of that name, if there is one.
void knowledge_drop_failed(KnowledgeShared& shared, const DocumentIndex& index, const std::string& name);

// One line of the legacy files: an object with the record's keys (a key
// twice is an error) or an array of the values in the record's order.
std::expected<MemoryRecord, std::string> legacy_memory_read(std::string_view line);
std::expected<ReflectionRecord, std::string> legacy_reflection_read(std::string_view line);

// "project", "pref"/"preference", "incident", "person" in any letter case;
// anything else is a note.
MemoryKind parse_memory_kind(std::string_view text);
// A memory read back from its document text; none without the
// "[daemon-memory v1]" marker or the "\n---\n" separator after it.
// Unreadable header values keep their defaults (a fresh id, now).
std::optional<MemoryRecord> memory_document_parse(std::string_view text);

// Renames a migrated file to "{name}.migrated-%Y%m%d-%H%M%S" (local time).
void retire_legacy_file(const std::filesystem::path& path);

// Moves memory.jsonl.zst and reflections.jsonl.zst of the companion's
// folder into the store, skipping records stored already, and retires a
// file once it was read whole and every record of it is stored.
void knowledge_migrate(KnowledgeShared& shared, std::chrono::milliseconds pause = std::chrono::milliseconds(250));

// Heals the documents the store failed to process: each one's preview (at
// most 1,989 bytes, else it may be cut) is uploaded again under its name,
// and only then is the failed copy deleted.
void knowledge_reingest(KnowledgeShared& shared, std::chrono::milliseconds pause = std::chrono::milliseconds(250));

// Fills the recent-memory cache from the store's newest 16 "mem-"
// documents, merged by id with what this run remembered already.
void knowledge_warm_cache(KnowledgeShared& shared);

// The "daemon-knowledge" thread's work, run once at start: resolve the
// store (creating it when missing), then migrate, re-ingest and warm.
void knowledge_startup(std::shared_ptr<KnowledgeShared> shared);

// Starts that thread when the record has a connection; true when it runs.
bool knowledge_thread_start(std::shared_ptr<KnowledgeShared> shared);

}  // namespace tolvane::daemon
