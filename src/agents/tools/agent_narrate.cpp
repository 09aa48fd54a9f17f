// agent-narrate FILE: prints the steps narrated from one coding-agent
// transcript, one a line, for people checking what the agents panel and the
// activity stream will show. A file named "agent-<id>.jsonl" is read as a
// helper's own transcript.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "agents/narration.hpp"
#include "agents/session_scan.hpp"
#include "base/log.hpp"

namespace {

const char* kind_name(tolvane::agents::StepKind kind) {
  using tolvane::agents::StepKind;
  switch (kind) {
    case StepKind::Prompt: return "prompt";
    case StepKind::Said: return "said";
    case StepKind::ToolCall: return "tool";
    case StepKind::GitCall: return "git";
    case StepKind::WaitingOnUser: return "waiting";
    case StepKind::SessionEnded: return "ended";
  }
  return "step";
}

}  // namespace

int main(int argc, char** argv) {
  namespace agents = tolvane::agents;
  if (argc != 2) {
    std::fprintf(stderr, "usage: agent-narrate FILE\n");
    return 2;
  }
  tolvane::log::install(tolvane::log::options_from_env());
  const std::filesystem::path path(argv[1]);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "agent-narrate: cannot read %s\n", path.c_str());
    return 1;
  }
  const std::string stem = path.stem().string();
  agents::NarrationState state;
  if (stem.starts_with("agent-")) {
    // <session>/subagents/agent-<id>.jsonl
    const std::string session = path.parent_path().parent_path().filename().string();
    state = agents::NarrationState::for_helper(session, stem.substr(6), agents::LocalAgent{});
  } else {
    state = agents::NarrationState::for_session(stem, agents::LocalAgent{});
  }
  // Printing as the narration goes keeps the queue's bounds from hiding
  // steps of a long file.
  auto print = [&] {
    for (const agents::SessionEvent& event : agents::drain_activity_items(state)) {
      if (const auto* step = std::get_if<agents::SessionStep>(&event)) {
        std::string titles;
        for (const auto& section : step->sections) titles += (titles.empty() ? "" : ", ") + section.title;
        std::printf("%s\t%s\t%s\t%s\n", kind_name(step->kind), step->key.c_str(), step->line.c_str(), titles.c_str());
      } else {
        const auto& outcome = std::get<agents::ToolOutcome>(event);
        const std::string first = outcome.text.substr(0, outcome.text.find('\n'));
        std::printf("%s\t%s\t%s\n", outcome.is_error ? "error" : "result", outcome.result_key.c_str(), first.c_str());
      }
    }
  };
  std::string line;
  while (std::getline(in, line)) {
    line.push_back('\n');
    agents::feed_transcript_lines(state, line);
    print();
  }
  return 0;
}
