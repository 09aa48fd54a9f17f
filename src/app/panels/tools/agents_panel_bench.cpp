// agents_panel_bench [frames]: a measurement, not a test. Draws the agents
// panel and the dock's activity stream headless (the toolkit's frames
// without a window) with 4,000 steps in the stream and 24 sessions in the
// panel, and prints the time of a frame: the median and the slowest 1 %.
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/dock/dock.hpp"
#include "app/panels/agents_panel.hpp"
#include "app/window/look.hpp"

namespace {

namespace agents = tolvane::agents;
namespace app = tolvane::app;
using Clock = std::chrono::steady_clock;

// Times the drawing of two panels by running whole ImGui frames on made-up data, with no renderer
// attached. fill publishes the activity entries and builds the session rows; main copies those
// rows into the shared record, then steps both panels once per frame with the same tile
// placements. The frame times are sorted at the end to read off the percentiles. The exit status
// tells whether the stream held all its entries.
class BenchFrame : public app::Frame {};

void fill(app::App& state) {
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 4000; ++i) {
    agents::ActivityEntry entry;
    // Entry 0 is 4000 seconds old and entry 3999 one second old, so entries are published oldest
    // first.
    entry.time = agents::activity_time_from(now - std::chrono::seconds(4000 - i));
    // Yields s0 to s23, the same ids the session rows below use, so each entry belongs to a listed
    // session.
    const int session = i % 24;
    entry.origin = agents::LocalAgent{fmt::format("session-{}", session), fmt::format("s{}", session), 0,
                                      "/work/app", std::nullopt};
    entry.kind = i % 3 == 0 ? agents::ActivityKind::ToolCall : agents::ActivityKind::Said;
    entry.title = fmt::format("ran make test -j8 in build/ and read src/module_{}.cpp", i % 97);
    entry.text = std::string(600, 'x');
    entry.key = fmt::format("bench/{}", i);
    state.activity_feed->publish(std::move(entry));
  }
  const tolvane::UtcTime utc =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (int s = 0; s < 24; ++s) {
    agents::SessionRow row;
    row.session_id = fmt::format("s{}", s);
    row.name = fmt::format("session-{}", s);
    row.cwd = fmt::format("/work/project-{}/", s);
    row.status = {s % 3 == 0 ? agents::LiveStatus::Kind::Busy : agents::LiveStatus::Kind::Idle, ""};
    row.status_since = utc - std::chrono::minutes(s * 10);
    row.title = "fix the failing comparison in the parser and run the whole suite again";
    row.action_tool = "Bash";
    row.action_summary = "make test -j8";
    row.narration = "running the tests after editing the comparison of the two fields";
    row.last_text = "The suite passes now; the comparison read the wrong field.";
    row.model = "model-a";
    row.output_tokens = 12'345;
    state.agents_view.rows.push_back(std::move(row));
  }
  state.agents_view.generation = 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and the floor of 10 then applies; it also keeps the
  // sample list from being empty.
  const int frames = argc > 1 ? std::max(std::atoi(argv[1]), 10) : 600;
  ImGui::CreateContext();
  // Stops ImGui from reading or writing a layout file, which could change the measured layout
  // between runs.
  ImGui::GetIO().IniFilename = nullptr;
  app::apply_theme_visuals();
  app::refresh_fonts();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Asking for the pixels builds the font atlas, which a renderer would otherwise do before the
  // first NewFrame. The pixels themselves are not used.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

  app::App state;
  state.settings.agents_panel = true;
  state.settings.activity_panel = true;
  state.settings.metrics_panel = false;
  state.settings.agents_width = 320.0f;
  fill(state);
  {
    // The inner block releases the mutex before the frame loop starts.
    std::lock_guard lock(state.agents_shared->mutex);
    state.agents_shared->rows = state.agents_view.rows;
    state.agents_shared->loaded = true;
    state.agents_shared->generation = 1;
  }

  BenchFrame frame;
  std::vector<double> times;
  // Thirty extra frames run and are left out, so times ends up with exactly the requested number
  // of samples.
  for (int i = 0; i < frames + 30; ++i) {
    ImGuiIO& io = ImGui::GetIO();
    // No platform backend feeds ImGui here, so size, time step and pointer are set by hand.
    io.DisplaySize = ImVec2(1600, 1000);
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = ImVec2(150, 140);  // over the first cell: its hover card too
    const auto start = Clock::now();
    ImGui::NewFrame();
    frame.now = Clock::now();
    const app::TilePlacements placements = app::tile_placements(state, frame.now);
    app::agents_panel_step(state, frame, placements);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const app::Rect free{viewport->WorkPos.x, viewport->WorkPos.y, viewport->WorkSize.x, viewport->WorkSize.y};
    app::dock_panel_ui(state, frame, free, app::agent_tab_index(placements));
    ImGui::Render();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i >= 30) times.push_back(ms);  // the first frames take the stream in
  }
  // The indexes below need ascending order: with 600 samples the median is at 300, the 99th
  // percentile at 594 and the slowest at 599.
  std::sort(times.begin(), times.end());
  fmt::print("agents panel and activity stream, {} entries in the stream, {} sessions: frame median {:.3f} ms, "
             "99th percentile {:.3f} ms, slowest {:.3f} ms over {} frames\n",
             state.activity.entries.size(), state.agents_view.rows.size(), times[times.size() / 2],
             times[times.size() * 99 / 100], times.back(), times.size());
  ImGui::DestroyContext();
  return state.activity.entries.size() == 4000 ? 0 : 1;
}
