// The knowledge service's records read from the texts the service sends.
#include "records/knowledge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::records {
namespace {

// Reads stores, search hits, facets, chunks and entities from JSON text through wire_read and
// checks both the values and the refusals. Store texts are built by store(), which supplies the
// two required fields and lets a case add the one under test. Refusals mostly go through
// error_of(), which drops the place and keeps the words; the test of a store list compares the
// place too. The records are read in two shapes, objects with named fields and arrays with fields
// by position.
constexpr std::string_view id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The extra text goes in just before the closing brace with nothing added, so it must be empty or
// start with a comma: ,"nodeCount":12.0 gives an object of three fields.
std::string store(std::string_view extra) {
  return std::string(R"({"id":")") + std::string(id) + R"(","name":"mem")" + std::string(extra) + "}";
}

// Folds success and failure into one string so that a table can expect either; a text that reads
// gives the word "read".
template <typename T>
std::string error_of(std::string_view text) {
  auto read = wire_read<T>(text);
  if (read) return "read";
  // The place is tested with the rules; here the words matter.
  std::string e = read.error();
  // If the marker is absent, find gives npos and substr keeps the whole message, so an error
  // without a place still compares in full.
  return e.substr(0, e.find(" at line "));
}

TEST(KnowledgeStore, OnlyIdAndNameTakeTheDefaults) {
  auto read = wire_read<KnowledgeStore>(store(""));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id.text(), id);
  // An absent UUID field is the nil UUID, while morvale_id below is an optional and stays empty.
  EXPECT_TRUE(read->owner_id.is_nil());
  EXPECT_EQ(read->status, "");
  EXPECT_EQ(read->document_count, 0);
  EXPECT_FALSE(read->mcp_enabled);
  EXPECT_FALSE(read->morvale_id);
  EXPECT_FALSE(read->top_topics);
  EXPECT_FALSE(read->vectors_pending);
  // The array form of the same record.
  auto positional = wire_read<KnowledgeStore>(std::string("[\"") + std::string(id) + "\",\"mem\"]");
  // Two elements are enough, because id and name come first in the array form and the fields after
  // them take their defaults.
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->name, "mem");
}

TEST(KnowledgeStore, FieldRules) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Null separates the kinds of field: regionCount and topTopics accept it as absent, while status
  // and nodeCount may be left out but refuse it. Widths differ as well: 3000000000 is above the
  // i32 maximum of 2147483647, so documentCount refuses it and chunkCount reads it. A whole-valued
  // 12.0 is still a floating point number to an integer field.
  const Case cases[] = {
      {"{}", "missing field `id`"},
      {R"({"name":"x"})", "missing field `id`"},
      {store(R"(,"regionCount":null,"topTopics":null,"morvaleId":null)"), "read"},
      {store(R"(,"mcpEnabled":null)"), "invalid type: null, expected a boolean"},
      {store(R"(,"status":null)"), "invalid type: null, expected a string"},
      {store(R"(,"nodeCount":null)"), "invalid type: null, expected i64"},
      {store(R"(,"morvaleId":"")"),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {store(R"(,"machineShelf":"")"), "read"},
      {store(R"(,"documentCount":3000000000)"), "invalid value: integer `3000000000`, expected i32"},
      {store(R"(,"chunkCount":3000000000)"), "read"},
      {store(R"(,"nodeCount":12.0)"), "invalid type: floating point `12.0`, expected i64"},
      {store(R"(,"createdAt":"not a date")"), "read"},
      {store(R"(,"processingError":{"a":[1,{"b":2}]})"), "read"},
      {store(R"(,"status":"a","status":"a")"), "duplicate field `status`"},
      {std::string("[\"") + std::string(id) + "\"]", "invalid length 1, expected struct KnowledgeStore with 29 elements"},
      {"[]", "invalid length 0, expected struct KnowledgeStore with 29 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct KnowledgeStore"},
      {"null", "invalid type: null, expected struct KnowledgeStore"},
      // Topic mentions.
      {store(R"(,"topTopics":[{"mentions":3000000000}])"), "invalid value: integer `3000000000`, expected i32"},
      {store(R"(,"topTopics":[{"mentions":2.5}])"), "invalid type: floating point `2.5`, expected i32"},
      {store(R"(,"topTopics":[null])"), "invalid type: null, expected struct TopicMention"},
      {store(R"(,"topTopics":{})"), "invalid type: map, expected a sequence"},
      {store(R"(,"topTopics":[{"name":"a","name":"b"}])"), "duplicate field `name`"},
  };
  // The streamed text names the failing row, since the loop gives the rows the same source line.
  for (const Case& c : cases) EXPECT_EQ(error_of<KnowledgeStore>(c.text), c.error) << c.text;
}

TEST(KnowledgeStore, TopicMentions) {
  // Three shapes of one element: an empty object made of defaults, an array by position whose
  // third and fourth values are type and mentions, and an object naming some of its fields.
  auto read = wire_read<KnowledgeStore>(store(R"(,"topTopics":[{},["k","n","t",3],{"score":1.5,"key":"z"}])"));
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->top_topics);
  ASSERT_EQ(read->top_topics->size(), 3u);
  EXPECT_EQ((*read->top_topics)[0].mentions, 0);
  EXPECT_EQ((*read->top_topics)[1].type, "t");
  EXPECT_EQ((*read->top_topics)[1].mentions, 3);
  EXPECT_EQ((*read->top_topics)[2].key, "z");
  // An empty list must stay distinct from the absent one that FieldRules gets from null.
  auto empty = wire_read<KnowledgeStore>(store(R"(,"topTopics":[])"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->top_topics);  // an empty list, not none
  EXPECT_TRUE(empty->top_topics->empty());
}

TEST(KnowledgeStore, ListWithOneBadElementFailsWhole) {
  // The first store is sound, so the failure shows that one bad element costs the caller the whole
  // list.
  std::string list = "[" + store("") + "," + store(R"(,"edgeCount":"3")") + "]";
  auto read = wire_read<std::vector<KnowledgeStore>>(list);
  ASSERT_FALSE(read);
  // The column is worked out from the text: find counts from 0 and columns from 1, and the list
  // has no newline, so the offset plus one is the place of the opening quote.
  EXPECT_EQ(read.error(), "invalid type: string \"3\", expected i64 at line 1 column " +
                              std::to_string(list.find("\"3\"") + 1));
}

TEST(KnowledgeSearch, HitsAndFacets) {
  // The integer 1 serves as the f64 score, the null bm25Score becomes an empty optional, and the
  // unknown key extra is skipped with its nested lists.
  auto hits = wire_read<std::vector<KnowledgeSearchHit>>(
      R"([{"chunkId":"c-1","content":"x","score":1,"bm25Score":null,"extra":[1,[2]]}])");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  const auto& hit = hits->front();
  EXPECT_TRUE(hit.store_id.is_nil());
  EXPECT_EQ(hit.score, 1.0);
  EXPECT_FALSE(hit.bm25_score);
  EXPECT_TRUE(hit.related_entities.empty());
  EXPECT_TRUE(wire_read<std::vector<KnowledgeSearchHit>>("[]")->empty());

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // relatedEntities may be left out, as the hit above shows, but it is not optional, so null is
  // refused. The list itself does not take null for empty either.
  const Case cases[] = {
      {R"([{"relatedEntities":null}])", "invalid type: null, expected a sequence"},
      {R"([{"bm25Rank":1.0}])", "invalid type: floating point `1.0`, expected i32"},
      {R"([{"documentId":"c-1"}])", "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {R"([{"score":"1"}])", "invalid type: string \"1\", expected f64"},
      {R"([{"relatedEntities":[5]}])", "invalid type: integer `5`, expected struct RelatedEntity"},
      {R"([3])", "invalid type: integer `3`, expected struct KnowledgeSearchHit"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<std::vector<KnowledgeSearchHit>>(c.text), c.error) << c.text;

  auto none = wire_read<std::optional<SearchFacets>>("null");
  // Two layers: the result says whether the text was read, and the optional inside it says whether
  // there were facets. Null reads well and gives an empty optional.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto facets = wire_read<std::optional<SearchFacets>>(R"({"topics":[["k","n","t",4]],"kinds":[{"kind":"a","x":[]}]})");
  ASSERT_TRUE(facets) << facets.error();
  ASSERT_TRUE(*facets);
  // at() throws on an empty list, which makes the test fail instead of reading past the end.
  EXPECT_EQ((*facets)->topics.at(0).count, 4);
  EXPECT_EQ((*facets)->kinds.at(0).kind, "a");
  EXPECT_TRUE((*facets)->sources.empty());
  // Too many elements has its own wording, unlike the too-few case of KnowledgeStore, which names
  // the struct and its element count.
  EXPECT_EQ(error_of<SearchFacets>(R"({"kinds":[["a",1,2]]})"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of<SearchFacets>("7"), "invalid type: integer `7`, expected struct SearchFacets");
}

TEST(KnowledgeDocument, ChunksAndEntities) {
  // The two chunks name different fields, so each leaves the other's at its default.
  auto chunks = wire_read<std::vector<ImportedChunk>>(R"([{"chunkId":"a","position":3},{"tokenCount":512}])");
  ASSERT_TRUE(chunks) << chunks.error();
  EXPECT_EQ((*chunks)[0].source_ref, "");
  EXPECT_EQ((*chunks)[1].token_count, 512);
  EXPECT_EQ(error_of<std::vector<ImportedChunk>>(R"([{"sourceRef":null}])"), "invalid type: null, expected a string");
  EXPECT_EQ(error_of<std::vector<ImportedChunk>>(R"([{"tokenCount":512.0}])"),
            "invalid type: floating point `512.0`, expected i32");
  EXPECT_EQ(error_of<std::vector<ImportedChunk>>("null"), "invalid type: null, expected a sequence");
  // A short array fills fields from the front: ["m"] sets the first and leaves type empty, and {}
  // sets none. Two elements fit and three are refused below.
  auto entities = wire_read<std::vector<ImportedEntity>>(R"([["n","t"],["m"],{}])");
  ASSERT_TRUE(entities) << entities.error();
  EXPECT_EQ((*entities)[0].type, "t");
  EXPECT_EQ((*entities)[1].type, "");
  EXPECT_EQ(error_of<std::vector<ImportedEntity>>(R"([["a","b","c"]])"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of<std::vector<ImportedEntity>>("[1]"), "invalid type: integer `1`, expected struct ImportedEntity");
}

}  // namespace
}  // namespace tolvane::records
