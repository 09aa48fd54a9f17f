// The field tables of the knowledge service's records, in the order the
// service declares them (which is also the order of their array form).
#include "records/knowledge.hpp"

namespace tolvane::records {

// Ties each JSON key of these records to the struct member that holds it, together with how the
// field may be absent. Every table() builds its table on the first call, in a static local that
// C++ initializes once even with several threads, and returns the same object from then on, so
// callers may keep the reference. Throughout, `optional` rows point at std::optional members and
// the other rows at plain ones; changing a field's presence usually means changing its member's
// type as well. Objects are matched by key, but array forms by position, so moving a row changes
// which element it reads.
const Table<TopicMention>& TopicMention::table() {
  using T = TopicMention;
  // The first three members are all strings, so the compiler would not notice two of their
  // pointers being swapped; check each key against its member by eye. With every row defaulted, a
  // missing `mentions` leaves 0.
  static const Table<T> t = Table<T>("struct TopicMention")
                                .defaulted("key", &T::key)
                                .defaulted("name", &T::name)
                                .defaulted("type", &T::type)
                                .defaulted("mentions", &T::mentions);
  return t;
}

const Table<KnowledgeStore>& KnowledgeStore::table() {
  using T = KnowledgeStore;
  // Only `id` and `name` must be present; these are the only required rows in this file. Positions
  // in the array form count every row, the optional ones too: `statusMessage` is element 8 counted
  // from 0, and `topTopics` is element 24. A new row anywhere but at the end shifts all the
  // elements after it. The elements of `topTopics` are TopicMention records with the table above.
  static const Table<T> t = Table<T>("struct KnowledgeStore")
                                .required("id", &T::id)
                                .required("name", &T::name)
                                .optional("description", &T::description)
                                .defaulted("ownerId", &T::owner_id)
                                .optional("morvaleId", &T::morvale_id)
                                .defaulted("aiPolicy", &T::ai_policy)
                                .defaulted("visibility", &T::visibility)
                                .defaulted("status", &T::status)
                                .optional("statusMessage", &T::status_message)
                                .defaulted("knowledgeVersion", &T::knowledge_version)
                                .defaulted("nodeCount", &T::node_count)
                                .defaulted("edgeCount", &T::edge_count)
                                .defaulted("documentCount", &T::document_count)
                                .defaulted("chunkCount", &T::chunk_count)
                                .optional("embeddingIntegrationId", &T::embedding_integration_id)
                                .defaulted("embeddingModel", &T::embedding_model)
                                .defaulted("embeddingDimensions", &T::embedding_dimensions)
                                .optional("lastIngestAt", &T::last_ingest_at)
                                .defaulted("mcpEnabled", &T::mcp_enabled)
                                .optional("machineShelf", &T::machine_shelf)
                                .defaulted("createdAt", &T::created_at)
                                .defaulted("updatedAt", &T::updated_at)
                                .optional("topicCount", &T::topic_count)
                                .optional("connectionCount", &T::connection_count)
                                .optional("topTopics", &T::top_topics)
                                .optional("regionCount", &T::region_count)
                                .optional("embeddingSource", &T::embedding_source)
                                .optional("vectorCount", &T::vector_count)
                                .optional("vectorsPending", &T::vectors_pending);
  return t;
}

const Table<RelatedEntity>& RelatedEntity::table() {
  using T = RelatedEntity;
  // A missing `description` stays none, whereas a missing `key`, `name` or `type` becomes an empty
  // string, so afterwards it looks the same as one sent empty.
  static const Table<T> t = Table<T>("struct RelatedEntity")
                                .defaulted("key", &T::key)
                                .defaulted("name", &T::name)
                                .defaulted("type", &T::type)
                                .optional("description", &T::description);
  return t;
}

const Table<KnowledgeSearchHit>& KnowledgeSearchHit::table() {
  using T = KnowledgeSearchHit;
  // `bm25Rank` is element 9 of the array form, apart from `bm25Score` at element 6; bringing the
  // two together would break that form. `score` is plain and falls back to 0, while the two
  // optional scores beside it can tell "not given" from 0. A hit without `relatedEntities` has an
  // empty list, but null there is refused.
  static const Table<T> t = Table<T>("struct KnowledgeSearchHit")
                                .defaulted("storeId", &T::store_id)
                                .defaulted("storeName", &T::store_name)
                                .defaulted("chunkId", &T::chunk_id)
                                .defaulted("content", &T::content)
                                .optional("sourceRef", &T::source_ref)
                                .defaulted("score", &T::score)
                                .optional("bm25Score", &T::bm25_score)
                                .optional("vectorDistance", &T::vector_distance)
                                .defaulted("relatedEntities", &T::related_entities)
                                .optional("bm25Rank", &T::bm25_rank)
                                .optional("title", &T::title)
                                .optional("kind", &T::kind)
                                .optional("language", &T::language)
                                .optional("symbol", &T::symbol)
                                .optional("tokenCount", &T::token_count)
                                .optional("documentId", &T::document_id)
                                .optional("sourceName", &T::source_name)
                                .optional("position", &T::position)
                                .optional("positionOf", &T::position_of);
  return t;
}

const Table<SourceFacet>& SourceFacet::table() {
  using T = SourceFacet;
  // `documentId` may be missing or null, so code that uses a facet has to handle one with only a
  // name and a count.
  static const Table<T> t = Table<T>("struct SourceFacet")
                                .optional("documentId", &T::document_id)
                                .defaulted("name", &T::name)
                                .defaulted("count", &T::count);
  return t;
}

const Table<TopicFacet>& TopicFacet::table() {
  using T = TopicFacet;
  // The same first three rows as TopicMention, but the number comes under `count` instead of
  // `mentions`, so the two tables cannot stand in for each other.
  static const Table<T> t = Table<T>("struct TopicFacet")
                                .defaulted("key", &T::key)
                                .defaulted("name", &T::name)
                                .defaulted("type", &T::type)
                                .defaulted("count", &T::count);
  return t;
}

const Table<KindFacet>& KindFacet::table() {
  using T = KindFacet;
  static const Table<T> t =
      Table<T>("struct KindFacet").defaulted("kind", &T::kind).defaulted("count", &T::count);
  return t;
}

const Table<SearchFacets>& SearchFacets::table() {
  using T = SearchFacets;
  // A list left out reads as empty, so `{}` gives a record with three empty lists.
  static const Table<T> t = Table<T>("struct SearchFacets")
                                .defaulted("sources", &T::sources)
                                .defaulted("topics", &T::topics)
                                .defaulted("kinds", &T::kinds);
  return t;
}

const Table<ImportedChunk>& ImportedChunk::table() {
  using T = ImportedChunk;
  // Leaving `sourceRef` out gives an empty string. To accept null as well, the row would have to
  // become optional and the member a std::optional.
  static const Table<T> t = Table<T>("struct ImportedChunk")
                                .defaulted("chunkId", &T::chunk_id)
                                .defaulted("sourceRef", &T::source_ref)
                                .defaulted("tokenCount", &T::token_count);
  return t;
}

const Table<ImportedEntity>& ImportedEntity::table() {
  using T = ImportedEntity;
  // Both rows are defaulted, so an entity can arrive with an empty name or type without being
  // refused.
  static const Table<T> t =
      Table<T>("struct ImportedEntity").defaulted("name", &T::name).defaulted("type", &T::type);
  return t;
}

}  // namespace tolvane::records
