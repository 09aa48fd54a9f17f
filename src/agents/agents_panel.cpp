// The agents panel's small pure pieces.
#include "agents/agents_panel.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvane::agents {

std::vector<const AgentRow*> sorted_agent_refs(const std::vector<AgentRow>& rows) {
  std::vector<const AgentRow*> refs;
  for (const AgentRow& row : rows) refs.push_back(&row);
  std::stable_sort(refs.begin(), refs.end(), [](const AgentRow* a, const AgentRow* b) { return a->updated > b->updated; });
  return refs;
}

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       static_cast<unsigned char>(c) >= 0x80;
    if (alnum) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string uuid_text(const Uuid& id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

}  // namespace tolvane::agents
