// agents_bench [seconds]: measurements of the coding-agent followers, not
// tests. Prints the narrator's and the summary's throughput over a 100 MB
// transcript, and the session watcher's passes over `seconds` (default 60)
// with a session that does not change: with the panel shown (one pass per
// 2 s expected, nothing more) and with everything hidden (none at all).
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "agents/narration.hpp"
#include "agents/session_scan.hpp"
#include "agents/session_watcher.hpp"

namespace {

namespace agents = tolvane::agents;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A transcript shaped like a working session's: prompts, texts, tool calls
// with inputs of a few hundred bytes, and their results.
std::string transcript(std::size_t bytes) {
  std::string out;
  // The size is checked once per round of four lines, so the text always ends on a whole line and
  // overshoots `bytes` by less than one round.
  for (int i = 0; out.size() < bytes; ++i) {
    // The hour is fixed, so the stamps start over after 3600 rounds. Round 3725 gives minute 62 %
    // 60 = 2, second 5 and millisecond 725: 10:02:05.725.
    const std::string ts = fmt::format("2026-01-02T10:{:02}:{:02}.{:03}Z", (i / 60) % 60, i % 60, i % 1000);
    out += fmt::format(R"({{"type":"user","uuid":"u{}","timestamp":"{}","message":{{"role":"user","content":"please fix test number {} and run the suite again"}}}})", i, ts, i) + "\n";
    out += fmt::format(R"({{"type":"assistant","uuid":"a{}","timestamp":"{}","message":{{"id":"m{}","model":"model-a","usage":{{"output_tokens":{}}},"content":[{{"type":"thinking","thinking":"the failing assertion compares the wrong field"}},{{"type":"text","text":"I will edit the comparison and rerun the tests."}},{{"type":"tool_use","id":"t{}","name":"Edit","input":{{"file_path":"/work/app/src/module_{}.cpp","old_string":"{}","new_string":"{}"}}}}]}}}})",
                       i, ts, i, 100 + i % 50, i, i % 97, std::string(180, 'o'), std::string(200, 'n')) + "\n";
    // The result names the same t{} id as the Edit call of this round, so the two lines pair up.
    out += fmt::format(R"({{"type":"user","uuid":"r{}","timestamp":"{}","message":{{"content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{}"}}]}}}})", i, ts, i, std::string(400, 'r')) + "\n";
    out += fmt::format(R"({{"type":"assistant","uuid":"b{}","timestamp":"{}","message":{{"id":"n{}","content":[{{"type":"tool_use","id":"c{}","name":"Bash","input":{{"command":"cd /work/app && make test -j8 && git commit -am 'fix {}'","description":"Run the tests"}}}}]}}}})", i, ts, i, i, i) + "\n";
  }
  return out;
}

void throughput() {
  // Built before either clock starts, so generating the text is not measured. 100u << 20 is
  // 104,857,600 bytes, which prints as about 104.9 MB because `mb` divides by 1e6.
  const std::string text = transcript(100u << 20);
  const double mb = static_cast<double>(text.size()) / 1e6;
  {
    agents::NarrationState state = agents::NarrationState::for_session("s", {});
    std::size_t steps = 0;
    const auto start = Clock::now();
    agents::for_each_json_line(text, [&](const nlohmann::json& line) {
      agents::transcript_narrator(state, line);
      // Draining after each line counts the events, and puts the cost of draining inside the
      // measured time.
      steps += agents::drain_activity_items(state).size();
    });
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("narrator (parse + narrate): {:.1f} MB in {:.2f} s = {:.1f} MB/s, {} events\n", mb, s, mb / s, steps);
  }
  {
    // The same text is parsed a second time, so both figures include JSON parsing and can be
    // compared.
    agents::SessionSummary summary;
    const auto start = Clock::now();
    agents::for_each_json_line(text, [&](const nlohmann::json& line) { agents::read_transcript_line(summary, line); });
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("summary (parse + summarise): {:.1f} MB in {:.2f} s = {:.1f} MB/s\n", mb, s, mb / s);
  }
}

void watcher(int seconds, bool shown) {
  // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/agents-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "sessions");
  fs::create_directories(dir / "projects" / "-work");
  // The session file carries this process's own id, which belongs to a live process for the whole
  // run.
  const long pid = ::getpid();
  {
    std::FILE* f = std::fopen((dir / "sessions" / fmt::format("{}.json", pid)).c_str(), "w");
    std::fputs(fmt::format(R"({{"sessionId":"bench","pid":{},"cwd":"/work","status":"idle"}})", pid).c_str(), f);
    std::fclose(f);
    // The names must agree: bench.jsonl matches the sessionId, and the directory "-work" matches
    // the cwd "/work". Both files are closed before the watcher starts and not touched again.
    f = std::fopen((dir / "projects" / "-work" / "bench.jsonl").c_str(), "w");
    std::fputs(transcript(1 << 20).c_str(), f);
    std::fclose(f);
  }
  auto feed = std::make_shared<agents::ActivityFeed>();
  // Held here as well as by the watcher, so the pass count and generation can still be read once
  // the watcher is gone.
  auto shared = std::make_shared<agents::AgentsShared>();
  auto switches = std::make_shared<agents::AgentSwitches>();
  feed->agents_panel_wanted = shown;
  // Declared outside the block below because the callback holds a reference to it and must not
  // outlive it.
  std::atomic<int> repaints{0};
  {
    // The block ends the watcher's life before the counters are printed and its directory is
    // removed.
    auto started = agents::SessionWatcher::start({feed, shared, switches, [&] { ++repaints; }, dir, {}});
    if (!started) return;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  // The allowance is one pass at the start and one per two seconds after it: 60 seconds give 60 /
  // 2 + 1 = 31. A hidden panel allows 0.
  fmt::print("watcher, panel {}: {} passes in {} s (cadence allows {}), generation {}, {} repaints\n",
             shown ? "shown" : "hidden", shared->passes, seconds, shown ? seconds / 2 + 1 : 0, shared->generation,
             repaints.load());
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number reads as 0, and the watcher runs then end without a wait.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  throughput();
  watcher(seconds, true);
  watcher(seconds, false);
  return 0;
}
