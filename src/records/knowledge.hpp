// The knowledge service's records: a store, its most mentioned topics,
// the hits and facets of a search, and the chunks and entities of an
// imported document. Times and the service's own wordings are kept as
// sent; counts keep the widths the service uses.
#pragma once

#include "records/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::records {

struct TopicMention {
  std::string key;
  std::string name;
  std::string type;
  std::int32_t mentions = 0;
  static const Table<TopicMention>& table();
};

struct KnowledgeStore {
  Uuid id;
  std::string name;
  std::optional<std::string> description;
  Uuid owner_id;
  std::optional<Uuid> morvale_id;
  std::string ai_policy;
  std::string visibility;
  std::string status;
  std::optional<std::string> status_message;
  std::int64_t knowledge_version = 0;
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::int32_t document_count = 0;
  std::int64_t chunk_count = 0;
  std::optional<Uuid> embedding_integration_id;
  std::string embedding_model;
  std::int32_t embedding_dimensions = 0;
  std::optional<std::string> last_ingest_at;
  bool mcp_enabled = false;
  std::optional<std::string> machine_shelf;
  std::string created_at;
  std::string updated_at;
  std::optional<std::int64_t> topic_count;
  std::optional<std::int64_t> connection_count;
  // No list differs from an empty one.
  std::optional<std::vector<TopicMention>> top_topics;
  std::optional<std::int32_t> region_count;
  std::optional<std::string> embedding_source;
  std::optional<std::int64_t> vector_count;
  std::optional<std::int64_t> vectors_pending;
  static const Table<KnowledgeStore>& table();
};

struct RelatedEntity {
  std::string key;
  std::string name;
  std::string type;
  std::optional<std::string> description;
  static const Table<RelatedEntity>& table();
};

struct KnowledgeSearchHit {
  Uuid store_id;
  std::string store_name;
  std::string chunk_id;  // as text: not every chunk id is a UUID
  std::string content;
  std::optional<std::string> source_ref;
  double score = 0;
  std::optional<double> bm25_score;
  std::optional<double> vector_distance;
  std::vector<RelatedEntity> related_entities;
  std::optional<std::int32_t> bm25_rank;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> language;
  std::optional<std::string> symbol;
  std::optional<std::int32_t> token_count;
  std::optional<Uuid> document_id;
  std::optional<std::string> source_name;
  std::optional<std::int32_t> position;
  std::optional<std::int32_t> position_of;
  static const Table<KnowledgeSearchHit>& table();
};

struct SourceFacet {
  std::optional<Uuid> document_id;
  std::string name;
  std::int32_t count = 0;
  static const Table<SourceFacet>& table();
};

struct TopicFacet {
  std::string key;
  std::string name;
  std::string type;
  std::int32_t count = 0;
  static const Table<TopicFacet>& table();
};

struct KindFacet {
  std::string kind;
  std::int32_t count = 0;
  static const Table<KindFacet>& table();
};

struct SearchFacets {
  std::vector<SourceFacet> sources;
  std::vector<TopicFacet> topics;
  std::vector<KindFacet> kinds;
  static const Table<SearchFacets>& table();
};

struct ImportedChunk {
  std::string chunk_id;
  std::string source_ref;  // unlike a hit's, null is refused here
  std::int32_t token_count = 0;
  static const Table<ImportedChunk>& table();
};

struct ImportedEntity {
  std::string name;
  std::string type;
  static const Table<ImportedEntity>& table();
};

}  // namespace tolvane::records
