// Instances on their own threads: the fixture vesk boots and reports,
// refusals end in Failed with their texts, Stop and release end the
// thread, the thread's system name fits 15 bytes, and a host exception
// ends only its own instance.
#include "vesk/instance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "guest.hpp"
#include "vesk/engine.hpp"
#include "testkit/testkit.hpp"

namespace vesk {
namespace {
namespace fs = std::filesystem;

#ifdef VESK_TEST_FIXTURES
const fs::path fixtures = VESK_TEST_FIXTURES;
#endif

std::shared_ptr<const PreparedVesk> demo_vesk() {
#ifdef VESK_TEST_FIXTURES
  auto prepared = load_vesk_folder(fixtures / "demo", std::nullopt);
  EXPECT_TRUE(prepared) << prepared.error();
  return prepared ? std::make_shared<const PreparedVesk>(std::move(*prepared)) : nullptr;
#else
  return nullptr;
#endif
}

std::shared_ptr<const PreparedVesk> vesk_of(std::string manifest_json, const std::string& module_text) {
  auto module = vesk_test::wat(module_text);
  auto prepared = prepare_vesk(std::vector<uint8_t>(manifest_json.begin(), manifest_json.end()), module, {},
                               sha256_digest_hex(module), {BundleOrigin::Pulled{"test"}});
  EXPECT_TRUE(prepared) << prepared.error().text();
  return std::make_shared<const PreparedVesk>(std::move(*prepared));
}

// Drains until a Running or Failed status arrives (or 5 s pass).
std::vector<VeskEvent> events_until_settled(VeskHandle& handle) {
  std::vector<VeskEvent> all;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    bool settled = false;
    for (auto& e : handle.drain()) {
      all.push_back(std::move(e));
      if (auto* s = std::get_if<event::Status>(&all.back()); s && s->status.kind != RunStatus::Kind::Starting) settled = true;
    }
    if (settled) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return all;
}

std::string describe(const VeskEvent& e) {
  if (auto* s = std::get_if<event::Status>(&e)) return "status " + std::to_string(static_cast<int>(s->status.kind)) + " " + s->status.reason;
  if (auto* n = std::get_if<event::Notice>(&e)) return "notice " + n->text;
  return "event " + std::to_string(e.index());
}

std::vector<std::string> described(const std::vector<VeskEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

using testkit::thread_names;

TEST(Instance, TheFixtureBootsAndStops) {
  auto demo = demo_vesk();
  if (!demo) GTEST_SKIP() << "no clang for the test guest";
  int repaints = 0;
  VeskHandle handle = start_instance(StartRequest{.prepared = demo, .repaint = [&] { ++repaints; }, .granted = {VeskCapability::Canvas}});
  auto settled = described(events_until_settled(handle));
  settled.resize(3);
  EXPECT_EQ(settled, (std::vector<std::string>{"status 0 ", "notice demo started", "status 1 "}));
  EXPECT_GE(repaints, 1);
  EXPECT_EQ(*handle.notices_in_flight, 0u);  // drained
  EXPECT_FALSE(handle.exited());
  auto start = std::chrono::steady_clock::now();
  handle.send(command::Stop{});
  EXPECT_TRUE(*handle.stop_requested);
  EXPECT_TRUE(handle.wait_exit(std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  (void)handle.drain();  // frames drawn before the stop
  handle.send(command::SetVisible{true});  // dropped silently after the end
  EXPECT_TRUE(handle.drain().empty());
}

TEST(Instance, RefusalsEndInFailed) {
  set_runtime_config(RuntimeConfig{});
  const std::string module = "(module (memory (export \"memory\") 1))";
  struct Case {
    std::shared_ptr<const PreparedVesk> vesk;
    std::string want;
  } cases[] = {
      {vesk_of(R"({"slug":"big","version":"1.0.0","title":"B","limits":{"maxMemoryMb":2048}})", module),
       "it asks for 2048 MB of memory, and this app gives a vesk at most 1024 MB"},
      {vesk_of(R"({"slug":"printer","version":"1.0.0","title":"P"})",
               "(module (import \"host\" \"print\" (func)) (memory (export \"memory\") 1))"),
       "it imports host.print, which this app doesn't provide (yet)"},
      {vesk_of(R"({"slug":"crash","version":"1.0.0","title":"C"})",
               "(module (memory (export \"memory\") 1) (func $s unreachable) (start $s))"),
       "it couldn't start: it crashed: it reached code that should never run"},
      {vesk_of(R"({"slug":"init","version":"1.0.0","title":"I"})",
               "(module (memory (export \"memory\") 1) (func (export \"oa_init\") (param i32 i32 f32 i32) i32.const 1 "
               "i32.const 0 i32.div_u drop))"),
       "it crashed: it divided by zero"},
  };
  vesk_test::LogLines log;
  for (const auto& c : cases) {
    VeskHandle handle = start_instance(StartRequest{.prepared = c.vesk});
    auto events = events_until_settled(handle);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(describe(events.back()), "status 3 " + c.want);
  }
}

TEST(Instance, GuestTextIsEscapedInLogLines) {
  // An abort message with a line feed and an escape character: the log
  // line keeps them visible instead of breaking or colouring the log.
  auto vesk = vesk_of(R"({"slug":"forger","version":"1.0.0","title":"F"})", R"(
    (module (import "env" "abort" (func $abort (param i32 i32 i32 i32)))
      (memory (export "memory") 1)
      (data (i32.const 16) "\08\00\00\00a\00\0a\00\1b\00b\00")
      (func (export "oa_init") (param i32 i32 f32 i32) i32.const 20 i32.const 0 i32.const 1 i32.const 2 call $abort))
  )");
  vesk_test::LogLines log;
  VeskHandle handle = start_instance(StartRequest{.prepared = vesk});
  auto events = events_until_settled(handle);
  EXPECT_EQ(describe(events.back()), "status 3 it gave up at 1:2: a\n\x1b" "b");
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "vesk_runtime::instance vesk vesk-forger stopped: it gave up at 1:2: a\\x0a\\x1bb");
}

TEST(Instance, AHostExceptionEndsOnlyItsOwnInstance) {
  auto demo = demo_vesk();
  if (!demo) GTEST_SKIP() << "no clang for the test guest";
  VeskHandle steady = start_instance(StartRequest{.prepared = demo});
  VeskHandle broken = start_instance(StartRequest{.prepared = demo, .repaint = [] { throw std::runtime_error("ui gone"); }});
  auto events = events_until_settled(broken);
  // The boot's own statuses came before the repaint that threw; the
  // instance reports the host's failure last, then ends. Under the
  // sanitizers on a loaded machine that may take seconds, so the test
  // waits for the end and not for a fixed time.
  EXPECT_TRUE(broken.wait_exit(std::chrono::seconds(30)));
  for (auto& e : broken.drain()) events.push_back(std::move(e));
  EXPECT_EQ(describe(events.back()), "status 3 this app hit a problem running it; restart to try again");
  auto steady_events = described(events_until_settled(steady));
  EXPECT_NE(std::find(steady_events.begin(), steady_events.end(), "status 1 "), steady_events.end());
  EXPECT_FALSE(steady.exited());
}

TEST(Instance, ThreadNamesFitTheSystemsLimit) {
  vesk_test::LogLines log;
  const std::string long_slug(60, 'q');
  // The rules refuse the first slug, so the prepared vesks are made by
  // hand: they start, are named, and fail (at admission, or in the start
  // function, which logs the full name); the names are the point.
  auto named = [&](std::string slug) {
    auto bytes = vesk_test::wat("(module (memory (export \"memory\") 1) (func $s unreachable) (start $s))");
    PreparedVesk vesk;
    vesk.manifest.slug = slug;
    vesk.manifest.version = "1.0.0";
    vesk.manifest.title = "T";
    vesk.module = std::make_shared<const std::vector<uint8_t>>(bytes);
    return std::make_shared<const PreparedVesk>(std::move(vesk));
  };
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  VeskHandle planner = start_instance(StartRequest{.prepared = named("Day-Planner_2 \xC3\x9F"), .repaint = [held] { held.wait(); }});
  VeskHandle longer = start_instance(StartRequest{.prepared = named(long_slug), .repaint = [held] { held.wait(); }});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto names = thread_names();
  hold.set_value();
  EXPECT_NE(std::find(names.begin(), names.end(), "vesk-Day-Planne"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "vesk-qqqqqqqqqq"), names.end());
  planner.send(command::Stop{});
  longer.send(command::Stop{});
  EXPECT_TRUE(planner.wait_exit(std::chrono::seconds(2)));
  EXPECT_TRUE(longer.wait_exit(std::chrono::seconds(2)));
  auto lines = log.take();
  // Logs carry the full name: "vesk-" and 48 slug characters.
  bool full = false;
  for (const auto& line : lines) full |= line.find("vesk vesk-" + std::string(48, 'q') + " stopped: ") != std::string::npos;
  EXPECT_TRUE(full);
}

}  // namespace
}  // namespace vesk
