// Saving and recalling the companion's memories.
#include "daemon/knowledge.hpp"

#include "base/log.hpp"
#include "daemon/chat_log.hpp"

#include <fmt/format.h>

namespace tolvane::daemon {
namespace {

// Turns memories and reflections into plain-text documents and hands them to the store through the
// connection's ingest call. Each save first takes a handle, which fails until there is a
// connection and a resolved store id, and then sends the document with no lock held. Remembering
// also feeds a short cache, which recall reads without a request, and a queue of failed saves that
// the next successful remember works through.
const log::Target logger{"tolvane::daemon::knowledge"};

// RFC 3339 with the offset written out.
std::string document_time(std::chrono::sys_time<std::chrono::nanoseconds> at) {
  std::string text = rfc3339_utc(at);
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

// An empty list gives an empty string, so the header line that uses it stays in place with no
// value.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The handle comes first because its success proves that a connection exists, which the later
// dereferences rely on.
std::expected<void, std::string> ingest(KnowledgeShared& shared, std::string_view name, std::string_view text) {
  auto handle = knowledge_handle(shared);
  if (!handle) return std::unexpected(handle.error());
  // Calling an empty std::function would throw, so a connection without this call is reported as
  // an ordinary error.
  if (!shared.connection->ingest) return std::unexpected(std::string("brammock ingest: no knowledge client"));
  if (auto done = shared.connection->ingest(*handle, name, text); !done)
    return std::unexpected(fmt::format("brammock ingest: {}", done.error()));
  return {};
}

}  // namespace

std::string_view memory_kind_name(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::Project: return "project";
    case MemoryKind::Preference: return "preference";
    case MemoryKind::Incident: return "incident";
    case MemoryKind::Person: return "person";
    case MemoryKind::Note: return "note";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "note";
}

// The body goes last, after the separator, so it may span lines. Salience is rounded to two
// places, 0.756 becoming 0.76, and a missing trigger is written as "-".
std::string memory_document_text(const MemoryRecord& record) {
  return fmt::format("[daemon-memory v1]\nid: {}\nkind: {}\ntags: {}\nsalience: {:.2f}\nat: {}\ntrigger: {}\n---\n{}",
                     record.id, memory_kind_name(record.kind), joined(record.tags, ", "), record.salience,
                     document_time(record.at), record.trigger ? *record.trigger : "-", record.body);
}

// Built from kind and id alone, so a retried save uses the same name as the first attempt.
std::string memory_document_name(const MemoryRecord& record) {
  return fmt::format("mem-{}-{}", memory_kind_name(record.kind), record.id);
}

std::string reflection_document_text(const ReflectionRecord& record) {
  return fmt::format("[daemon-reflection v1]\nid: {}\nat: {}\ndelta_reason: {}\nmemories: {}\n---\n{}", record.id,
                     document_time(record.at), record.delta_reason, joined(record.memories, ","), record.summary);
}

std::shared_ptr<KnowledgeShared> knowledge_shared_new(std::filesystem::path folder, std::string store_name,
                                                      std::optional<KnowledgeConnection> connection) {
  auto shared = std::make_shared<KnowledgeShared>();
  shared->folder = std::move(folder);
  shared->store_name = std::move(store_name);
  // Reads the stored name, since the parameter has been moved from, and tests the connection
  // before it is moved below.
  shared->status_line = connection ? fmt::format("memory: connecting to `{}`…", shared->store_name)
                                   : std::string("memory: kept only until tolvane closes");
  shared->connection = std::move(connection);
  return shared;
}

std::expected<KnowledgeHandle, std::string> knowledge_handle(KnowledgeShared& shared) {
  if (!shared.connection) return std::unexpected(std::string(knowledge_not_configured));
  // Token and client are copied without a lock because the connection never changes once made; the
  // store id arrives later and needs one.
  KnowledgeHandle handle{shared.connection->token, shared.connection->client, {}};
  std::lock_guard lock(shared.store_mutex);
  if (!shared.store_id) return std::unexpected(std::string(knowledge_not_resolved));
  handle.store_id = *shared.store_id;
  return handle;
}

// The two locks are taken in turn, so the text and the count may come from slightly different
// moments.
std::string knowledge_status(KnowledgeShared& shared) {
  std::string status;
  {
    std::lock_guard lock(shared.status_mutex);
    status = shared.status_line;
  }
  std::size_t queued = 0;
  {
    std::lock_guard lock(shared.queue_mutex);
    queued = shared.retry_queue.size();
  }
  return queued == 0 ? status : fmt::format("{} · {} save(s) queued", status, queued);
}

std::expected<void, std::string> knowledge_save_memory(KnowledgeShared& shared, const MemoryRecord& record) {
  return ingest(shared, memory_document_name(record), memory_document_text(record));
}

std::expected<void, std::string> knowledge_save_reflection(KnowledgeShared& shared, const ReflectionRecord& record) {
  return ingest(shared, "reflection-" + record.id, reflection_document_text(record));
}

std::expected<void, std::string> knowledge_remember(KnowledgeShared& shared, const MemoryRecord& record) {
  {
    // Cached before the save, so the memory can be recalled even if the store is unreachable.
    std::lock_guard lock(shared.cache_mutex);
    shared.recent_cache.push_back(record);
    while (shared.recent_cache.size() > recent_cache_size) shared.recent_cache.pop_front();
  }
  if (auto saved = knowledge_save_memory(shared, record); !saved) {
    std::lock_guard lock(shared.queue_mutex);
    shared.retry_queue.push_back(record);
    // The record is already cached and queued here, so a caller that repeats the call would add it
    // twice.
    return std::unexpected(saved.error() + " — queued for retry (lost if tolvane exits first)");
  }
  // With A and B queued, B is tried first; if it fails it goes back to the end and A waits
  // untried.
  for (;;) {
    std::optional<MemoryRecord> next;
    {
      std::lock_guard lock(shared.queue_mutex);
      if (shared.retry_queue.empty()) break;
      // Taken out before the request, so the lock is free meanwhile and no other thread sends the
      // same record.
      next = std::move(shared.retry_queue.back());
      shared.retry_queue.pop_back();
    }
    if (auto saved = knowledge_save_memory(shared, *next); !saved) {
      logger.debug("daemon knowledge :: retry still failing: {}", saved.error());
      std::lock_guard lock(shared.queue_mutex);
      shared.retry_queue.push_back(std::move(*next));
      break;
    }
    logger.info("daemon knowledge :: flushed 1 queued memory");
  }
  // Success speaks for the new record alone; a queued one may still be waiting.
  return {};
}

std::vector<MemoryRecord> recent_memories(KnowledgeShared& shared, std::size_t n) {
  std::lock_guard lock(shared.cache_mutex);
  // Keeps the start iterator inside the cache: asking for 5 of 3 entries gives all 3. The result
  // is a copy, usable after the lock is released.
  const std::size_t take = std::min(n, shared.recent_cache.size());
  return {shared.recent_cache.end() - static_cast<std::ptrdiff_t>(take), shared.recent_cache.end()};
}

}  // namespace tolvane::daemon
