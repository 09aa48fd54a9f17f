// The companion's knowledge store at start: the connection's calls, the
// store found or made, failed documents healed, the recent-memory cache
// warmed; and reading a memory back from its document text.
#include "daemon/knowledge.hpp"

#include "base/log.hpp"
#include "daemon/chat_log.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <system_error>
#include <thread>

namespace tolvane::daemon {
namespace {

// Brings a remote document store into use as one sequence on a detached thread:
// knowledge_thread_start launches knowledge_startup, which resolves the store, publishes its id,
// then runs migration, re-ingestion and cache warming in turn. The store is reached through the
// function objects in KnowledgeConnection, and the code here checks that one is set before calling
// it. Status line, store id and recent cache each change under a mutex of their own, and none is
// held here during a network call. A failed listing or fetch ends or shortens a step without
// telling the caller.
const log::Target logger{"tolvane::daemon::knowledge"};

// A preview longer than this may have been cut by the store.
constexpr std::size_t preview_cap = 1989;
constexpr std::size_t warm_count = 16;

void set_status(KnowledgeShared& shared, std::string text) {
  std::lock_guard lock(shared.status_mutex);
  shared.status_line = std::move(text);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

KnowledgeConnection knowledge_connection(std::shared_ptr<const brammock_sdk::Client> client,
                                         std::chrono::milliseconds limit) {
  // The token is read before the client is moved into the connection, since the pointer is null
  // afterwards. A null client is accepted: the connection is still built, and the functions below
  // test the handle's client at each call.
  KnowledgeConnection connection;
  if (client) connection.token = client->access_token();
  connection.client = std::move(client);
  // The functions capture only the time limit and take client and store from the handle passed in,
  // so they hold no pointer to this connection and stay valid when it is moved.
  connection.ingest = [limit](const KnowledgeHandle& handle, std::string_view name,
                              std::string_view text) -> std::expected<void, std::string> {
    if (!handle.client) return std::unexpected(std::string("no knowledge client"));
    auto done = brammock_sdk::knowledge_ingest_text(*handle.client, handle.store_id,
                                                    {.text = std::string(text), .name = std::string(name)}, limit);
    if (!done) return std::unexpected(done.error().display());
    return {};
  };
  connection.list = [limit](const KnowledgeHandle& handle) -> std::optional<std::vector<brammock_sdk::KnowledgeDocument>> {
    // Without a client the answer is nullopt, not an empty vector, which would read as a store
    // that holds no documents.
    if (!handle.client) return std::nullopt;
    return brammock_sdk::timed_list_documents(*handle.client, handle.store_id, limit);
  };
  connection.detail = [limit](const KnowledgeHandle& handle,
                              const std::string& id) -> std::optional<brammock_sdk::KnowledgeDocumentDetail> {
    if (!handle.client) return std::nullopt;
    return brammock_sdk::timed_document_detail(*handle.client, handle.store_id, id, limit);
  };
  connection.remove = [limit](const KnowledgeHandle& handle, const std::string& id) {
    // Removal is best effort: the result is dropped, so a caller can't tell whether the document
    // is gone.
    if (handle.client) (void)brammock_sdk::timed_delete_document(*handle.client, handle.store_id, id, limit);
  };
  connection.search = [limit](const KnowledgeHandle& handle, const brammock_sdk::KnowledgeSearchRequest& request)
      -> std::expected<nlohmann::json, brammock_sdk::Error> {
    if (!handle.client) return std::unexpected(brammock_sdk::Error{.message = "no knowledge client"});
    return brammock_sdk::knowledge_search(*handle.client, request, limit);
  };
  return connection;
}

// Splits the listing by status: "FAILED" goes to failed, every other status counts as stored,
// which makes the migration skip that name. A name is in both groups when the store lists a failed
// and another copy of it; of several failed copies the id listed last is kept. Without a handle or
// a listing the index is empty, the same as for an empty store.
DocumentIndex knowledge_document_index(KnowledgeShared& shared) {
  auto handle = knowledge_handle(shared);
  if (!handle || !shared.connection->list) return {};
  auto documents = shared.connection->list(*handle);
  if (!documents) return {};
  DocumentIndex index;
  for (const brammock_sdk::KnowledgeDocument& document : *documents) {
    if (document.status == "FAILED") index.failed[document.filename] = document.id;
    else index.stored.insert(document.filename);
  }
  return index;
}

// Works from the index the caller took earlier and doesn't list again, so a name without a failed
// copy costs no call. The index itself is left unchanged.
void knowledge_drop_failed(KnowledgeShared& shared, const DocumentIndex& index, const std::string& name) {
  auto found = index.failed.find(name);
  if (found == index.failed.end()) return;
  auto handle = knowledge_handle(shared);
  if (handle && shared.connection->remove) shared.connection->remove(*handle, found->second);
}

// Fetches each failed document's preview, uploads it under the same name and then deletes the
// failed copy. Only a document whose whole text fits in the preview can be healed; the others stay
// in the store and are met again at the next start.
void knowledge_reingest(KnowledgeShared& shared, std::chrono::milliseconds pause) {
  const std::map<std::string, std::string> failed = knowledge_document_index(shared).failed;
  if (failed.empty()) return;
  auto handle = knowledge_handle(shared);
  if (!handle) return;
  const KnowledgeConnection& connection = *shared.connection;
  std::size_t healed = 0;
  for (const auto& [name, id] : failed) {
    std::optional<brammock_sdk::KnowledgeDocumentDetail> detail;
    if (connection.detail) detail = connection.detail(*handle, id);
    if (!detail || !detail->content_preview) {
      logger.warn("daemon knowledge :: FAILED doc {} has no recoverable preview — skipping", name);
      continue;
    }
    // The size is in bytes: a preview of 1989 is still uploaded, one of 1990 is skipped. Uploading
    // a cut text and then deleting the failed copy would make the loss permanent.
    if (detail->content_preview->size() > preview_cap) {
      logger.warn("daemon knowledge :: FAILED doc {} may be preview-truncated — skipping", name);
      continue;
    }
    // Upload first: when it fails the failed copy still holds the text.
    std::expected<void, std::string> uploaded =
        connection.ingest ? connection.ingest(*handle, name, *detail->content_preview)
                          : std::unexpected(std::string("no knowledge client"));
    if (uploaded) {
      ++healed;
      // Deleted by id, because the fresh copy now carries the same name.
      if (connection.remove) connection.remove(*handle, id);
    } else {
      logger.warn("daemon knowledge :: re-ingest of {} failed: {}", name, "brammock ingest: " + uploaded.error());
    }
    // Follows each upload attempt, failed or not; documents skipped above go on without a pause.
    std::this_thread::sleep_for(pause);
  }
  if (healed > 0) logger.info("daemon knowledge :: healed {}/{} FAILED document(s)", healed, failed.size());
}

// Fetches the latest memory documents, parses them and merges them into whatever the cache holds
// by then. Without a handle or a listing the cache is left as it is.
void knowledge_warm_cache(KnowledgeShared& shared) {
  auto handle = knowledge_handle(shared);
  if (!handle || !shared.connection->list) return;
  auto listed = shared.connection->list(*handle);
  if (!listed) return;
  std::vector<brammock_sdk::KnowledgeDocument> documents;
  for (auto& document : *listed)
    if (document.filename.starts_with("mem-")) documents.push_back(std::move(document));
  // Newest first, so that the resize below keeps the latest 16: of 40 listed memories, 24 are
  // dropped before their details are asked for.
  std::stable_sort(documents.begin(), documents.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  if (documents.size() > warm_count) documents.resize(warm_count);

  std::vector<MemoryRecord> fetched;
  // A document without a preview, or one that doesn't parse as a memory, is passed over and no
  // older one is fetched in its place, so fewer than 16 may come out.
  for (const auto& document : documents) {
    if (!shared.connection->detail) break;
    auto detail = shared.connection->detail(*handle, document.id);
    if (!detail || !detail->content_preview) continue;
    if (auto record = memory_document_parse(*detail->content_preview)) fetched.push_back(std::move(*record));
  }
  std::stable_sort(fetched.begin(), fetched.end(), [](const auto& a, const auto& b) { return a.at < b.at; });

  // Taken only after the slow fetching is done. Memories cached in the meantime are in held, so
  // they stay and a fetched copy with the same id is left out.
  std::lock_guard lock(shared.cache_mutex);
  std::set<std::string> held;
  for (const MemoryRecord& record : shared.recent_cache) held.insert(record.id);
  for (MemoryRecord& record : fetched)
    if (!held.contains(record.id)) shared.recent_cache.push_back(std::move(record));
  // Sorted by the memory's own time with the oldest in front, which is why the trim below can drop
  // from the front.
  std::stable_sort(shared.recent_cache.begin(), shared.recent_cache.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  while (shared.recent_cache.size() > recent_cache_size) shared.recent_cache.pop_front();
  logger.info("daemon knowledge :: recent cache warmed ({} memories)", shared.recent_cache.size());
}

void knowledge_startup(std::shared_ptr<KnowledgeShared> shared) {
  if (!shared || !shared->connection) return;
  std::expected<brammock_sdk::ResolvedStore, std::string> resolved =
      shared->connection->client ? brammock_sdk::knowledge_store_resolve(*shared->connection->client, shared->store_name)
                                 : std::unexpected(std::string("no knowledge client"));
  // Nothing further runs without a store; the status line carries the reason to the user.
  if (!resolved) {
    set_status(*shared, fmt::format("memory: can't reach your Morvale ({}), so it is kept only until tolvane closes",
                                    resolved.error()));
    logger.warn("daemon knowledge :: store resolution failed: {}", resolved.error());
    return;
  }
  if (resolved->created)
    logger.info("daemon knowledge :: created store `{}` → {}", shared->store_name, resolved->id);
  {
    // The steps below get the store through knowledge_handle and do nothing without a handle, so
    // the id has to be in place before they run.
    std::lock_guard lock(shared->store_mutex);
    shared->store_id = resolved->id;
  }
  set_status(*shared, fmt::format("memory: kept in your Morvale (`{}`)", shared->store_name));
  logger.info("daemon knowledge :: store `{}` resolved → {}", shared->store_name, resolved->id);
  // Migration goes first because it can replace a failed copy from the full text in the local
  // file, while re-ingestion has only the store's preview. Warming comes last, so its listing is
  // asked for after both have uploaded.
  knowledge_migrate(*shared);
  knowledge_reingest(*shared);
  knowledge_warm_cache(*shared);
}

// True means only that the thread was created; whether the store was reached shows later in the
// status line. The thread owns its own shared_ptr, so the shared state lives until the work ends
// although nobody joins it.
bool knowledge_thread_start(std::shared_ptr<KnowledgeShared> shared) {
  if (!shared || !shared->connection) return false;
  // std::thread throws std::system_error when no thread can be created. The catch runs in the
  // calling thread and doesn't cover what knowledge_startup does.
  try {
    std::thread([shared = std::move(shared)]() mutable {
      // "daemon-knowledge" is one byte past what a thread name may hold.
      pthread_setname_np(pthread_self(), "daemon-knowledg");
      knowledge_startup(std::move(shared));
    }).detach();
    return true;
  } catch (const std::system_error& error) {
    logger.warn("daemon knowledge :: couldn't start the knowledge thread: {}", error.what());
    return false;
  }
}

// Matches whole names in any ASCII case, so "PREF" and "Preference" are the same kind. Anything
// else, empty text included, becomes Note, so an odd kind never makes a document unreadable.
MemoryKind parse_memory_kind(std::string_view text) {
  const std::string kind = lower_ascii(text);
  if (kind == "project") return MemoryKind::Project;
  if (kind == "pref" || kind == "preference") return MemoryKind::Preference;
  if (kind == "incident") return MemoryKind::Incident;
  if (kind == "person") return MemoryKind::Person;
  return MemoryKind::Note;
}

// Needs the marker and, after it, a "---" line; without either there is no record. Header lines in
// between may come in any order, and unknown keys are ignored.
std::optional<MemoryRecord> memory_document_parse(std::string_view text) {
  const std::size_t marker = text.find("[daemon-memory v1]");
  if (marker == std::string_view::npos) return std::nullopt;
  const std::size_t separator = text.find("\n---\n", marker);
  if (separator == std::string_view::npos) return std::nullopt;
  MemoryRecord record;
  // Defaults for a header without a usable id or time. The lines below replace them only when the
  // value parses.
  record.id = new_uuid_v4();
  record.at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // 5 is the length of "\n---\n". The first such line ends the header, so later ones belong to the
  // body.
  record.body = std::string(::base::trim_white_space(text.substr(separator + 5)));
  std::string_view header = text.substr(marker, separator - marker);
  while (!header.empty()) {
    const std::size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first colon splits: "trigger: at 10:30" gives the value "at 10:30". The marker's
    // own line has no colon and is skipped here.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = ::base::trim_white_space(line.substr(0, colon));
    const std::string_view value = ::base::trim_white_space(line.substr(colon + 1));
    if (key == "id") {
      if (auto id = brammock_sdk::uuid_text(value)) record.id = std::move(*id);
    } else if (key == "at") {
      if (auto at = parse_rfc3339(value)) record.at = *at;
    } else if (key == "kind") {
      record.kind = parse_memory_kind(value);
    } else if (key == "tags") {
      record.tags.clear();
      std::string_view rest = value;
      // Empty pieces are dropped, so "a, ,b" gives the tags "a" and "b". The last piece has no
      // comma after it and must be added before the loop ends.
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = ::base::trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) record.tags.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    } else if (key == "trigger") {
      // A lone "-" stands for no trigger, as an empty value does.
      if (!value.empty() && value != "-") record.trigger = std::string(value);
      else record.trigger.reset();
    } else if (key == "salience") {
      float salience = 0;
      auto [end_of, error] = std::from_chars(value.data(), value.data() + value.size(), salience);
      // The whole value must be a finite number: "0.4" is kept and "1.7" becomes 1.0, while "0.4x"
      // and "nan" give 0.0.
      const bool read = error == std::errc() && end_of == value.data() + value.size() && std::isfinite(salience);
      record.salience = read ? std::clamp(salience, 0.0f, 1.0f) : 0.0f;
    }
  }
  return record;
}

}  // namespace tolvane::daemon
