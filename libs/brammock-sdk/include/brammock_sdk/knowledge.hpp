// The agent platform's knowledge stores as the companion uses them: find
// its store by name (creating it when missing), search, add a text, and
// list, read and delete documents. The timed calls bound the whole request
// sequence (token, send, refresh and resend, the body) by one limit.
#pragma once

#include "brammock_sdk/client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brammock_sdk {

inline constexpr std::chrono::milliseconds knowledge_time_limit{15'000};

// A UUID in its 36-character lower-case hyphenated form, or none.
std::optional<std::string> uuid_text(std::string_view text);

struct KnowledgeStore {
  std::string id;  // UUID
  std::string name;
};

struct KnowledgeDocument {
  std::string id;  // UUID
  std::string filename;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string status;  // free text; "FAILED" when the platform could not process it
  std::optional<std::string> processing_error;
  std::int32_t chunk_count = 0;
  std::int32_t entities_extracted = 0;
  std::int32_t relationships_created = 0;
  std::string uploaded_by;
  std::string created_at;  // as sent
  std::string updated_at;
  std::optional<std::string> title;
  std::optional<std::string> kept_by;
};

// The parts of a document's detail the companion reads.
struct KnowledgeDocumentDetail {
  std::string id;
  std::string filename;
  std::string status;
  std::string created_at;
  std::optional<std::string> content_preview;
};

// Request bodies: absent fields are left out, never written as null.
struct KnowledgeStoreCreate {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> ai_policy;
  std::optional<std::string> visibility;
  std::optional<std::string> embedding_integration_id;
  std::optional<std::string> embedding_model;
  std::optional<std::int32_t> embedding_dimensions;
};

struct KnowledgeSearchRequest {
  std::string query;
  std::optional<std::vector<std::string>> store_ids;
  std::optional<std::int32_t> limit;
  std::optional<std::uint32_t> offset;
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::vector<std::string>> languages;
  std::optional<std::string> source_ref_prefix;
  std::optional<std::vector<std::string>> document_ids;
  std::optional<std::vector<std::string>> topic_keys;
  std::optional<bool> graph_enrich;
};

struct KnowledgeTextIngest {
  std::string text;
  std::optional<std::string> name;
};

std::string body_json(const KnowledgeStoreCreate& body);
std::string body_json(const KnowledgeSearchRequest& body);
std::string body_json(const KnowledgeTextIngest& body);

// Reading answers; an empty body reads as null. The error is the
// Serialization one.
std::expected<KnowledgeStore, Error> knowledge_store_read(std::string_view body);
std::expected<std::vector<KnowledgeStore>, Error> knowledge_stores_read(std::string_view body);
std::expected<KnowledgeDocument, Error> knowledge_document_read(std::string_view body);
std::expected<std::vector<KnowledgeDocument>, Error> knowledge_documents_read(std::string_view body);
std::expected<KnowledgeDocumentDetail, Error> knowledge_document_detail_read(std::string_view body);

// The store's id, found by exact name among the user's stores or created
// with that name. `created` tells the caller to say so.
struct ResolvedStore {
  std::string id;
  bool created = false;
};
// The error is a display text: "list stores timed out", "create store
// timed out", or the client's error.
std::expected<ResolvedStore, std::string> knowledge_store_resolve(const Client& client, std::string_view name,
                                                                  std::chrono::milliseconds limit = knowledge_time_limit);

// The answer as JSON (an object or array), handed on unread.
std::expected<nlohmann::json, Error> knowledge_search(const Client& client, const KnowledgeSearchRequest& request,
                                                      std::chrono::milliseconds limit = knowledge_time_limit);

std::expected<KnowledgeDocument, Error> knowledge_ingest_text(const Client& client, std::string_view store_id,
                                                              const KnowledgeTextIngest& body,
                                                              std::chrono::milliseconds limit = knowledge_time_limit);

// The platform's document calls, under the caller's deadline.
std::expected<std::vector<KnowledgeDocument>, Error> knowledge_documents_list(const Client& client,
                                                                              std::string_view store_id,
                                                                              Deadline deadline);
std::expected<KnowledgeDocumentDetail, Error> knowledge_document_detail(const Client& client,
                                                                        std::string_view store_id,
                                                                        std::string_view document_id,
                                                                        Deadline deadline);
// Success carries nothing; the answer's body is not read.
std::expected<void, Error> knowledge_document_delete(const Client& client, std::string_view store_id,
                                                     std::string_view document_id, Deadline deadline);

// The same within the limit. Listing and reading give nothing on any
// failure; deleting gives its outcome.
std::optional<std::vector<KnowledgeDocument>> timed_list_documents(const Client& client, std::string_view store_id,
                                                                   std::chrono::milliseconds limit = knowledge_time_limit);
std::optional<KnowledgeDocumentDetail> timed_document_detail(const Client& client, std::string_view store_id,
                                                             std::string_view document_id,
                                                             std::chrono::milliseconds limit = knowledge_time_limit);
std::expected<void, Error> timed_delete_document(const Client& client, std::string_view store_id,
                                                 std::string_view document_id,
                                                 std::chrono::milliseconds limit = knowledge_time_limit);

}  // namespace brammock_sdk
