// The knowledge-store calls: their bodies, their answers' readers and the
// time limit over each request sequence.
#include "brammock_sdk/knowledge.hpp"

#include <strict_json/strict_json.hpp>

#include <fmt/format.h>

#include <functional>
#include <span>

namespace brammock_sdk {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Readers report a refusal as plain text and know nothing of Error; this is where that text
// becomes an Error with the Serialization reason.
Error serialization(std::string message) { return Error{Error::Reason::Serialization, std::move(message)}; }

// One field of a record: its key and how its value is read (an error text
// on a wrong value).
struct Field {
  // Compared byte for byte with the object's keys, so "chunkcount" does not match "chunkCount". In
  // the array form the key plays no part, only the entry's place in the table.
  const char* key;
  // Returns nullopt when the value was taken and an error text when it was refused. The readers
  // built below write through a captured reference, so the table must not outlive the record it
  // fills.
  std::function<std::optional<std::string>(const json&)> read;
  // Concerns absence alone: a field that is present with a wrong value is refused whether or not
  // it is required.
  bool required = false;
};

// Refuses null as well as other types. When the key is absent the reader is not run, so out keeps
// the value it had before.
std::function<std::optional<std::string>(const json&)> text(std::string& out) {
  return [&out](const json& value) -> std::optional<std::string> {
    if (!value.is_string()) return "invalid type: expected a string";
    out = value.get<std::string>();
    return std::nullopt;
  };
}

// Treats null as a valid value that clears out, where text() would refuse it. An empty string is
// kept as a present, empty value.
std::function<std::optional<std::string>(const json&)> optional_text(std::optional<std::string>& out) {
  return [&out](const json& value) -> std::optional<std::string> {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    if (!value.is_string()) return "invalid type: expected a string";
    out = value.get<std::string>();
    return std::nullopt;
  };
}

// Stores the normalized lower-case form rather than the text received, so ids from answers compare
// equal to ids written in lower case elsewhere.
std::function<std::optional<std::string>(const json&)> uuid(std::string& out) {
  return [&out](const json& value) -> std::optional<std::string> {
    if (!value.is_string()) return "invalid type: expected a UUID string";
    auto id = uuid_text(value.get_ref<const std::string&>());
    if (!id) return fmt::format("invalid UUID: {}", value.get<std::string>());
    out = std::move(*id);
    return std::nullopt;
  };
}

// Int is deduced from the bound member, so the accepted range follows the record's own type.
// Numbers written as floats, such as 1.0, are refused rather than rounded.
template <typename Int>
std::function<std::optional<std::string>(const json&)> integer(Int& out) {
  return [&out](const json& value) -> std::optional<std::string> {
    // Must come before the is_number_integer test, which is true for unsigned values too. Taking
    // them here keeps values above the int64 range from being read as signed.
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      // Checked before the cast, which would otherwise change the value silently. For a 32-bit
      // field 2147483648 exceeds the maximum of 2147483647 and is refused; a 64-bit field takes
      // it.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return "integer out of range";
      out = static_cast<Int>(n);
      return std::nullopt;
    }
    if (value.is_number_integer()) {
      const auto n = value.get<std::int64_t>();
      // Values that come this far are stored as signed, which for parsed text means negative, so
      // the lower bound is the one to check: -2147483649 does not fit in 32 bits.
      if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return "integer out of range";
      out = static_cast<Int>(n);
      return std::nullopt;
    }
    return "invalid type: expected an integer";
  };
}

// The object form (listed keys read, others skipped) or the array form
// (values in field order; the required ones must be there).
std::optional<std::string> read_fields(const json& value, std::span<const Field> fields, std::string_view record) {
  if (value.is_object()) {
    // Remembers which table entries were met, so a missing required field can be told from one
    // whose value equals the default.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, item] : value.items())
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (key == fields[i].key) {
          // The first refused value ends the read and leaves the record partly filled. read_one
          // and read_list drop the record in that case, and any new caller must do the same.
          if (auto why = fields[i].read(item)) return fmt::format("{} at `{}`", *why, key);
          seen[i] = true;
        }
    // Runs after the whole object has been read, so a wrong value is reported ahead of a missing
    // field.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].key);
    return std::nullopt;
  }
  if (value.is_array()) {
    // An array may be shorter than the table but not longer. Extra values have no field to belong
    // to, so they are an error here, while unknown keys in an object are skipped.
    if (value.size() > fields.size()) return std::string("trailing characters");
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Past the end of a short array the remaining fields are still visited, since a required one
      // may follow. For a document given as [], i is 0 and the size is 0, so the required id
      // yields "invalid length 0, expected struct KnowledgeDocument with 14 elements".
      if (i >= value.size()) {
        if (fields[i].required)
          return fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record,
                             fields.size());
        continue;
      }
      if (auto why = fields[i].read(value[i])) return fmt::format("{} at element {}", *why, i);
    }
    return std::nullopt;
  }
  // Null, strings, numbers and booleans end here, and so does a blank body, which parse() has
  // turned into null.
  return fmt::format("invalid type: {}, expected struct {}", value.type_name(), record);
}

// The one way from body text to JSON for the readers and the search call. Text that does not parse
// gives a Serialization error.
std::expected<json, Error> parse(std::string_view body) {
  const bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  // A blank body is read as null, so it fails later as a wrong type, with the message of the
  // record that was expected. Refusing duplicate keys here means read_fields need not decide which
  // of two values wins.
  auto value = strict_json::read(blank ? std::string_view("null") : body, {.refuse_duplicate_keys = true});
  if (!value) return std::unexpected(serialization(value.error().message));
  return std::move(*value);
}

// Stores are accepted as objects alone. The array check stands before read_fields, which would
// otherwise read values by position.
std::optional<std::string> read_store(const json& value, KnowledgeStore& out) {
  const Field fields[] = {{"id", uuid(out.id), true}, {"name", text(out.name), true}};
  if (value.is_array()) return std::string("invalid type: sequence, expected struct KnowledgeStore");
  return read_fields(value, fields, "KnowledgeStore");
}

std::optional<std::string> read_document(const json& value, KnowledgeDocument& out) {
  // The order of the entries is part of the format: the array form is matched by position, so a
  // new field placed in the middle would shift the ones after it. All but the id may be missing
  // and then keep the default of the record.
  const Field fields[] = {{"id", uuid(out.id), true},
                          {"filename", text(out.filename)},
                          {"mimeType", text(out.mime_type)},
                          {"fileSize", integer(out.file_size)},
                          {"status", text(out.status)},
                          {"processingError", optional_text(out.processing_error)},
                          {"chunkCount", integer(out.chunk_count)},
                          {"entitiesExtracted", integer(out.entities_extracted)},
                          {"relationshipsCreated", integer(out.relationships_created)},
                          {"uploadedBy", text(out.uploaded_by)},
                          {"createdAt", text(out.created_at)},
                          {"updatedAt", text(out.updated_at)},
                          {"title", optional_text(out.title)},
                          {"keptBy", optional_text(out.kept_by)}};
  return read_fields(value, fields, "KnowledgeDocument");
}

// Parses, then lets reader fill a default-constructed T. The record is handed out only if reader
// reports no error, so callers do not see a half-read one.
template <typename T, typename Reader>
std::expected<T, Error> read_one(std::string_view body, Reader reader) {
  auto value = parse(body);
  if (!value) return std::unexpected(std::move(value.error()));
  T out;
  if (auto why = reader(*value, out)) return std::unexpected(serialization(std::move(*why)));
  return out;
}

// All or nothing: one refused element fails the whole list. An empty array is a valid empty list,
// while null, and with it a blank body, is an error.
template <typename T, typename Reader>
std::expected<std::vector<T>, Error> read_list(std::string_view body, Reader reader) {
  auto value = parse(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_array()) return std::unexpected(serialization(fmt::format("invalid type: {}, expected a sequence", value->type_name())));
  // Sized up front so each element can be filled in place and no reallocation moves a record while
  // its field readers hold references into it.
  std::vector<T> out(value->size());
  for (std::size_t i = 0; i < value->size(); ++i)
    if (auto why = reader((*value)[i], out[i])) return std::unexpected(serialization(std::move(*why)));
  return out;
}

// Turns a duration into a fixed point on the steady clock. What runs under that one deadline draws
// on the same budget, and changes to the wall clock do not affect it.
Deadline deadline_in(std::chrono::milliseconds limit) { return Clock::now() + limit; }

// Paths carry ids only in their UUID form, so no id can reach another path.
std::expected<std::string, Error> path_id(std::string_view id) {
  // The normalized copy goes into the path, not the caller's text, so upper-case ids lead to the
  // same path as lower-case ones.
  auto text = uuid_text(id);
  // Reported as InvalidConfig before any request is made: the fault lies in the argument, not in
  // an answer.
  if (!text) return std::unexpected(Error{Error::Reason::InvalidConfig, fmt::format("not a UUID: {}", id)});
  return std::move(*text);
}

std::expected<std::string, Error> documents_path(std::string_view store_id) {
  auto store = path_id(store_id);
  if (!store) return std::unexpected(std::move(store.error()));
  return fmt::format("/api/knowledge/stores/{}/documents", *store);
}

// Checks the store id first, so with two bad ids the error names the store's.
std::expected<std::string, Error> document_path(std::string_view store_id, std::string_view document_id) {
  auto base = documents_path(store_id);
  if (!base) return base;
  auto document = path_id(document_id);
  if (!document) return std::unexpected(std::move(document.error()));
  return fmt::format("{}/{}", *base, *document);
}

// An absent value leaves its key out instead of writing null. The test is on presence, so a set
// false or 0 is still written.
template <typename T>
void put(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace

// Checks the shape of the text and lowers its letters: 36 characters, hyphens at 8, 13, 18 and 23,
// hex digits elsewhere. Forms with braces or without hyphens are refused, and version bits are not
// looked at. "0B7D9C52-5A1E-..." comes back as "0b7d9c52-5a1e-...".
std::optional<std::string> uuid_text(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    // Lowered before the digit check, so that check has to know lower-case letters only.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

// Keys appear in the order they are inserted, because ordered_json keeps it, so moving a put()
// call changes the text sent.
std::string body_json(const KnowledgeStoreCreate& body) {
  nlohmann::ordered_json object;
  object["name"] = body.name;
  put(object, "description", body.description);
  put(object, "aiPolicy", body.ai_policy);
  put(object, "visibility", body.visibility);
  put(object, "embeddingIntegrationId", body.embedding_integration_id);
  put(object, "embeddingModel", body.embedding_model);
  put(object, "embeddingDimensions", body.embedding_dimensions);
  // Writes compact JSON. The replace handler swaps invalid UTF-8 for the replacement character;
  // with the default handler dump() would throw on such a name.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Only the query is written unconditionally. List fields that are set but empty go out as [],
// which differs from leaving them out.
std::string body_json(const KnowledgeSearchRequest& body) {
  nlohmann::ordered_json object;
  object["query"] = body.query;
  put(object, "storeIds", body.store_ids);
  put(object, "limit", body.limit);
  put(object, "offset", body.offset);
  put(object, "kinds", body.kinds);
  put(object, "languages", body.languages);
  put(object, "sourceRefPrefix", body.source_ref_prefix);
  put(object, "documentIds", body.document_ids);
  put(object, "topicKeys", body.topic_keys);
  put(object, "graphEnrich", body.graph_enrich);
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string body_json(const KnowledgeTextIngest& body) {
  nlohmann::ordered_json object;
  object["text"] = body.text;
  put(object, "name", body.name);
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<KnowledgeStore, Error> knowledge_store_read(std::string_view body) {
  return read_one<KnowledgeStore>(body, read_store);
}
std::expected<std::vector<KnowledgeStore>, Error> knowledge_stores_read(std::string_view body) {
  return read_list<KnowledgeStore>(body, read_store);
}
std::expected<KnowledgeDocument, Error> knowledge_document_read(std::string_view body) {
  return read_one<KnowledgeDocument>(body, read_document);
}
std::expected<std::vector<KnowledgeDocument>, Error> knowledge_documents_read(std::string_view body) {
  return read_list<KnowledgeDocument>(body, read_document);
}

std::expected<KnowledgeDocumentDetail, Error> knowledge_document_detail_read(std::string_view body) {
  return read_one<KnowledgeDocumentDetail>(body, [](const json& value, KnowledgeDocumentDetail& out) {
    // The detail's other fields (sizes, counts, chunks, entities) stand
    // between these; in the array form they are skipped by position.
    std::string skipped_text;
    // Throwaway targets, shared by several fields that may overwrite each other freely. The values
    // are still checked: a string as fileSize fails the whole detail even though the size is not
    // kept.
    std::optional<std::string> skipped_optional;
    std::int64_t skipped_size = 0;
    std::int32_t skipped_count = 0;
    // Position counts here too: in the array form contentPreview is the value at index 14, and
    // dropping one of the skipped entries before it would read the wrong element.
    const Field fields[] = {{"id", uuid(out.id), true},
                            {"filename", text(out.filename)},
                            {"originalFilename", optional_text(skipped_optional)},
                            {"mimeType", text(skipped_text)},
                            {"fileSize", integer(skipped_size)},
                            {"contentHash", optional_text(skipped_optional)},
                            {"uploadedBy", text(skipped_text)},
                            {"status", text(out.status)},
                            {"processingError", optional_text(skipped_optional)},
                            {"chunkCount", integer(skipped_count)},
                            {"entitiesExtracted", integer(skipped_count)},
                            {"relationshipsCreated", integer(skipped_count)},
                            {"createdAt", text(out.created_at)},
                            {"updatedAt", text(skipped_text)},
                            {"contentPreview", optional_text(out.content_preview)},
                            {"chunks", [](const json& v) -> std::optional<std::string> {
                               // Checks the kind of value alone; the elements are neither read nor
                               // kept.
                               return v.is_array() ? std::nullopt : std::optional<std::string>("invalid type: expected a sequence");
                             }},
                            {"chunksTruncated", [](const json& v) -> std::optional<std::string> {
                               return v.is_boolean() ? std::nullopt : std::optional<std::string>("invalid type: expected a boolean");
                             }},
                            {"entities", [](const json& v) -> std::optional<std::string> {
                               return v.is_array() ? std::nullopt : std::optional<std::string>("invalid type: expected a sequence");
                             }},
                            {"entitiesTruncated", [](const json& v) -> std::optional<std::string> {
                               return v.is_boolean() ? std::nullopt : std::optional<std::string>("invalid type: expected a boolean");
                             }}};
    return read_fields(value, fields, "KnowledgeDocumentDetail");
  });
}

// Looks the name up and creates the store if the list does not hold it. Errors leave as display
// text, not as Error, so callers cannot branch on a reason.
std::expected<ResolvedStore, std::string> knowledge_store_resolve(const Client& client, std::string_view name,
                                                                  std::chrono::milliseconds limit) {
  // The limit is measured anew for the list and for the create below, so a call that needs both
  // can take up to about twice the limit.
  auto listed = client.send(Method::Get, "/api/knowledge/stores", std::nullopt, deadline_in(limit));
  // Folds a failed request and an unreadable answer into one result, so a single check covers
  // both.
  std::expected<std::vector<KnowledgeStore>, Error> stores =
      listed ? knowledge_stores_read(listed->body) : std::unexpected(std::move(listed.error()));
  // A failed list must end the call here. Going on to create would make a second store under a
  // name that may already exist.
  if (!stores) {
    if (stores.error().reason == Error::Reason::TimedOut) return std::unexpected(std::string("list stores timed out"));
    return std::unexpected(stores.error().display());
  }
  // The match is exact and case-sensitive. When several stores share the name, the first in the
  // answer's order is taken.
  for (const KnowledgeStore& store : *stores)
    if (store.name == name) return ResolvedStore{store.id, false};

  // The other settings stay unset, and body_json leaves them out of the request.
  KnowledgeStoreCreate body;
  body.name = std::string(name);
  body.description = "tolvane: the companion agent's long-term memory, provisioned automatically";
  auto made = client.send(Method::Post, "/api/knowledge/stores", body_json(body), deadline_in(limit));
  std::expected<KnowledgeStore, Error> store =
      made ? knowledge_store_read(made->body) : std::unexpected(std::move(made.error()));
  if (!store) {
    if (store.error().reason == Error::Reason::TimedOut) return std::unexpected(std::string("create store timed out"));
    return std::unexpected(store.error().display());
  }
  // The id comes from the server's answer to the create; true tells the caller that the store is
  // new.
  return ResolvedStore{store->id, true};
}

// Hands the answer back as raw JSON. Only its outer shape is checked, an object or an array, so
// callers must check the fields they use.
std::expected<nlohmann::json, Error> knowledge_search(const Client& client, const KnowledgeSearchRequest& request,
                                                      std::chrono::milliseconds limit) {
  auto answer = client.send(Method::Post, "/api/knowledge/stores/search", body_json(request), deadline_in(limit));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = parse(answer->body);
  if (!value) return value;
  if (!value->is_object() && !value->is_array())
    return std::unexpected(serialization(fmt::format("invalid type: {}, expected struct KnowledgeSearchResponse", value->type_name())));
  return value;
}

// Checks the store id before anything is sent, then reads the answer as the record of the new
// document.
std::expected<KnowledgeDocument, Error> knowledge_ingest_text(const Client& client, std::string_view store_id,
                                                              const KnowledgeTextIngest& body,
                                                              std::chrono::milliseconds limit) {
  auto store = path_id(store_id);
  if (!store) return std::unexpected(std::move(store.error()));
  auto answer = client.send(Method::Post, fmt::format("/api/knowledge/stores/{}/ingest/text", *store), body_json(body),
                            deadline_in(limit));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return knowledge_document_read(answer->body);
}

// Takes a point in time rather than a duration, so a caller can spread one deadline over several
// calls. The timed_ functions below set a fresh one per call.
std::expected<std::vector<KnowledgeDocument>, Error> knowledge_documents_list(const Client& client,
                                                                              std::string_view store_id,
                                                                              Deadline deadline) {
  auto path = documents_path(store_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto answer = client.send(Method::Get, *path, std::nullopt, deadline);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return knowledge_documents_read(answer->body);
}

// Both ids are checked before the request. Failures keep their Error, unlike in
// timed_document_detail.
std::expected<KnowledgeDocumentDetail, Error> knowledge_document_detail(const Client& client,
                                                                        std::string_view store_id,
                                                                        std::string_view document_id,
                                                                        Deadline deadline) {
  auto path = document_path(store_id, document_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto answer = client.send(Method::Get, *path + "/detail", std::nullopt, deadline);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return knowledge_document_detail_read(answer->body);
}

// The answer's body is not read, so an empty one counts as success.
std::expected<void, Error> knowledge_document_delete(const Client& client, std::string_view store_id,
                                                     std::string_view document_id, Deadline deadline) {
  auto path = document_path(store_id, document_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto answer = client.send(Method::Delete, *path, std::nullopt, deadline);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Drops the reason for a failure. An empty store gives an empty vector and a failure gives
// nullopt, so test for presence before size.
std::optional<std::vector<KnowledgeDocument>> timed_list_documents(const Client& client, std::string_view store_id,
                                                                   std::chrono::milliseconds limit) {
  auto listed = knowledge_documents_list(client, store_id, deadline_in(limit));
  if (!listed) return std::nullopt;
  return std::move(*listed);
}

// A missing document, a bad id and a timeout all come back as nullopt; use
// knowledge_document_detail where the difference matters.
std::optional<KnowledgeDocumentDetail> timed_document_detail(const Client& client, std::string_view store_id,
                                                             std::string_view document_id,
                                                             std::chrono::milliseconds limit) {
  auto detail = knowledge_document_detail(client, store_id, document_id, deadline_in(limit));
  if (!detail) return std::nullopt;
  return std::move(*detail);
}

// Keeps the error, unlike the two timed reads, so a caller can tell a 404 from other failures.
std::expected<void, Error> timed_delete_document(const Client& client, std::string_view store_id,
                                                 std::string_view document_id, std::chrono::milliseconds limit) {
  return knowledge_document_delete(client, store_id, document_id, deadline_in(limit));
}

}  // namespace brammock_sdk
