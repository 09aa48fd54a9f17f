// Saving and searching memories, and the tools that change the persona.
#include "daemon/memory_tools.hpp"

#include "daemon/chat_log.hpp"
#include "daemon/knowledge.hpp"
#include "daemon/persona.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tolvane::daemon {
namespace {

// The store is asked for at least one hit and never for more than this.
constexpr std::uint64_t search_limit_max = 50;

// The two helpers differ only in the first flag, which is true for success; the second is false in
// both.
ToolOutcome failed(std::string text) { return {std::move(text), false, false}; }
ToolOutcome done(std::string text) { return {std::move(text), true, false}; }

// Wraps plain text that is no memory document. The id is new and the time is the moment of the
// search, not of the saving, so neither can be used to find the same text again.
MemoryRecord note_of(std::string body) {
  MemoryRecord record;
  record.id = new_uuid_v4();
  record.at = std::chrono::system_clock::now();
  record.kind = MemoryKind::Note;
  record.body = std::move(body);
  return record;
}

// The hits' content texts in the store's order; the error text when the
// answer holds no list of hits.
std::expected<std::vector<std::string>, std::string> hit_texts(const nlohmann::json& answer) {
  // Both ends serve only as placeholders when the answer is no object. The test below checks in
  // that order, so the iterator is dereferenced only when it points at a real member.
  const auto hits = answer.is_object() ? answer.find("hits") : answer.end();
  if (!answer.is_object() || hits == answer.end() || !hits->is_array())
    return std::unexpected(std::string("the answer holds no list of hits"));
  std::vector<std::string> texts;
  for (const nlohmann::json& hit : *hits) {
    const auto content = hit.is_object() ? hit.find("content") : hit.end();
    // A hit without a string content still adds an empty text, so the result has one entry for
    // each hit, in the same order.
    texts.push_back(hit.is_object() && content != hit.end() && content->is_string() ? content->get<std::string>()
                                                                                     : std::string());
  }
  return texts;
}

// Turns a query into records in the store's order: get the handle, ask, pull out the texts, then
// parse each. Handle errors are passed on as they are; the later ones name the knowledge search,
// and search_memory puts its own prefix in front.
std::expected<std::vector<MemoryRecord>, std::string> store_search(KnowledgeShared& knowledge, std::string_view query,
                                                                   std::uint64_t k) {
  auto handle = knowledge_handle(knowledge);
  if (!handle) return std::unexpected(handle.error());
  if (!knowledge.connection->search) return std::unexpected(std::string("brammock knowledge search: no knowledge client"));
  brammock_sdk::KnowledgeSearchRequest request;
  request.query = std::string(query);
  request.store_ids = std::vector<std::string>{handle->store_id};
  // Clamped while still 64 bits wide, so that a very large k cannot change its value in the
  // narrowing: 0 becomes 1 and 1000 becomes 50.
  request.limit = static_cast<std::int32_t>(std::clamp<std::uint64_t>(k, 1, search_limit_max));
  request.graph_enrich = false;
  auto answer = knowledge.connection->search(*handle, request);
  if (!answer) {
    if (answer.error().reason == brammock_sdk::Error::Reason::TimedOut)
      return std::unexpected(std::string("brammock knowledge search timed out"));
    return std::unexpected(fmt::format("brammock knowledge search: {}", answer.error().display()));
  }
  auto texts = hit_texts(*answer);
  if (!texts) return std::unexpected(fmt::format("brammock knowledge search: {}", texts.error()));
  std::vector<MemoryRecord> records;
  for (std::string& text : *texts) {
    // The text is moved into a note only after the parse has refused it, since the parse needs it
    // intact.
    std::optional<MemoryRecord> record = memory_document_parse(text);
    if (!record) record = note_of(std::move(text));
    // Two hits out of one document are one memory.
    if (std::none_of(records.begin(), records.end(), [&](const MemoryRecord& r) { return r.id == record->id; }))
      records.push_back(std::move(*record));
  }
  // Duplicates go after the store has applied the limit, so fewer than k records may come back:
  // ten hits of which three share one id give eight. The first hit of each id is the one kept.
  return records;
}

}  // namespace

// Builds a complete record with a new id and the current time, then hands it to
// knowledge_remember. Without a knowledge store it fails before anything is handed over.
ToolOutcome save_memory(const SaveMemory& call, KnowledgeShared* knowledge) {
  MemoryRecord record;
  record.id = new_uuid_v4();
  record.at = std::chrono::system_clock::now();
  record.kind = parse_memory_kind(call.memory_kind);
  record.tags = call.tags;
  record.body = call.body;
  if (!knowledge) return failed(fmt::format("save memory: {}", knowledge_not_configured));
  if (auto saved = knowledge_remember(*knowledge, record); !saved)
    return failed(fmt::format("save memory: {}", saved.error()));
  // Names the kind as parsed, not the string the call carried.
  return done(fmt::format("saved {} memory", memory_kind_name(record.kind)));
}

ToolOutcome search_memory(const SearchMemory& call, KnowledgeShared* knowledge) {
  if (!knowledge) return failed(fmt::format("search memory: {}", knowledge_not_configured));
  // The trimmed query decides the path and is what the store sees; the messages below quote the
  // query as it was given.
  const std::string_view query = ::base::trim_white_space(call.query);
  std::vector<MemoryRecord> records;
  if (query.empty()) {
    // The limit of 1 to 50 belongs to store_search; here k is passed on as it is.
    records = recent_memories(*knowledge, static_cast<std::size_t>(call.k));
  } else {
    auto found = store_search(*knowledge, query, call.k);
    if (!found) return failed(fmt::format("search memory: {}", found.error()));
    records = std::move(*found);
  }
  // Finding nothing is a success, not a failure.
  if (records.empty()) return done(fmt::format("no memories matched '{}'", call.query));
  std::string text = fmt::format("{} hit(s) for '{}':\n", records.size(), call.query);
  // The line feed goes before each entry but the first, because the heading already ends in one;
  // the text itself gets none added at its end.
  for (std::size_t i = 0; i < records.size(); ++i)
    text += fmt::format("{}• [{}] {}", i == 0 ? "" : "\n", memory_kind_name(records[i].kind), records[i].body);
  return done(std::move(text));
}

// Needs both the persona's state and its mutex; the check comes before the lock, which
// dereferences the mutex. The other two persona tools begin the same way.
ToolOutcome append_daemon_md(const AppendDaemonMd& call, const PersonaStore& persona) {
  if (!persona.state || !persona.mutex) return failed("append daemon.md: persona unavailable");
  std::lock_guard lock(*persona.mutex);
  // An error from the append becomes a failed outcome, whereas the two tools below discard the
  // result of persona_save.
  if (auto appended = append_recent_reflection(*persona.state, call.line, std::chrono::system_clock::now()); !appended)
    return failed(fmt::format("append daemon.md: {}", appended.error().message()));
  return done(fmt::format("noted in daemon.md: {}", call.line));
}

ToolOutcome adjust_traits(const AdjustTraits& call, const PersonaStore& persona) {
  if (!persona.state || !persona.mutex) return failed("adjust traits: persona unavailable");
  std::lock_guard lock(*persona.mutex);
  // A reference into the shared snapshot: the delta changes it in place, and the reply prints the
  // values after the change. It may be used only while the lock is held.
  PersonalityVector& traits = persona.state->snapshot.traits;
  const PersonalityDelta applied = apply_personality_delta(call.delta, traits);
  // Raised after the change and before the save, all under one lock, so the state being saved
  // carries the new revision along with the new traits.
  persona.state->revision += 1;
  (void)persona_save(*persona.state);
  return done(fmt::format("traits shifted ({}): helpful={:.2f} blunt={:.2f} curious={:.2f} perfectionist={:.2f} "
                          "playful={:.2f} focus={:.2f} confidence={:.2f} urgency={:.2f} frustration={:.2f}",
                          applied.reason, traits.helpful, traits.blunt, traits.curious, traits.perfectionist,
                          traits.playful, traits.focus, traits.confidence, traits.urgency, traits.frustration));
}

ToolOutcome update_user_model(const UpdateUserModel& call, const PersonaStore& persona) {
  if (!persona.state || !persona.mutex) return failed("update user model: persona unavailable");
  std::lock_guard lock(*persona.mutex);
  UserModel& user = persona.state->snapshot.user_model;
  const UserModelDelta applied = apply_user_model_delta(call.delta, user);
  // Computed after the delta is applied, so it reflects the new user model together with the
  // current traits. Only its gloss is used, in the reply; it is not stored here.
  const Rapport rapport = rapport_compute(user, persona.state->snapshot.traits);
  persona.state->revision += 1;
  (void)persona_save(*persona.state);
  return done(fmt::format("user model shifted ({}): patience={:.2f} detail={:.2f} explore↔goal={:.2f} energy={:.2f} "
                          "urgency={:.2f} · {}",
                          applied.reason, user.patience, user.detail_preference, user.exploration_vs_goal, user.energy,
                          user.urgency, rapport.gloss()));
}

}  // namespace tolvane::daemon
