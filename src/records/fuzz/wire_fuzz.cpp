// Arbitrary bytes as a reply of the knowledge service: reading gives the
// records or one error, never a crash or a hang, whatever the nesting, and
// the same bytes always give the same answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/knowledge.hpp"

using namespace tolvane::records;

template <typename T>
void twice(std::string_view text) {
  auto first = wire_read<T>(text);
  auto again = wire_read<T>(text);
  if (first.has_value() != again.has_value()) __builtin_trap();
  if (!first && first.error() != again.error()) __builtin_trap();
  if (!first && first.error().empty()) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  twice<std::vector<KnowledgeStore>>(text);
  twice<std::vector<KnowledgeSearchHit>>(text);
  twice<std::optional<SearchFacets>>(text);
  twice<std::vector<ImportedChunk>>(text);
  if (auto lenient = wire_parse(text)) {
    Reader r;
    (void)json_string_list_lenient(r, *lenient);
  }
  return 0;
}
