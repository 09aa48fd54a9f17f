// The instance loop on real threads with the counter guest: start and the
// first full frame, run slots, hiding, restarts and giving up, idle
// pacing, frames the host has not taken, Stop, hot swaps, the realtime
// feed's bound, and a failure of host code contained to its instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>

#include "guest.hpp"
#include "scheduler.hpp"
#include "vesk/engine.hpp"
#include "vesk/instance.hpp"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef VESK_TEST_FIXTURES
const fs::path fixtures = VESK_TEST_FIXTURES;
#else
const fs::path fixtures;
#endif

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string manifest(const std::string& slug, const std::string& capabilities = R"("CANVAS", "INPUT_KEYBOARD")") {
  return R"({"slug":")" + slug + R"(","version":"1.0.0","title":"Counter","capabilities":[)" + capabilities +
         R"(],"canvas":{"width":720,"height":420},"limits":{"maxMemoryMb":16}})";
}

std::shared_ptr<const PreparedVesk> build_of(const std::vector<uint8_t>& module, const std::string& manifest_text) {
  auto prepared = prepare_vesk(std::vector<uint8_t>(manifest_text.begin(), manifest_text.end()), module, {},
                               sha256_digest_hex(module), {BundleOrigin::Pulled{"test"}});
  EXPECT_TRUE(prepared) << prepared.error().text();
  return std::make_shared<const PreparedVesk>(std::move(*prepared));
}

std::shared_ptr<const PreparedVesk> counter(const std::string& slug = "a", int build = 1,
                                            const std::string& capabilities = R"("CANVAS", "INPUT_KEYBOARD")") {
  return build_of(read_bytes(fixtures / (build == 1 ? "counter/counter.wasm" : "counter2/counter.wasm")),
                  manifest(slug, capabilities));
}

const CapabilitySet all_granted{VeskCapability::Canvas, VeskCapability::InputKeyboard, VeskCapability::StorageKv,
                                VeskCapability::Realtime};

// Every event drained, with a few words each for comparisons.
struct Watcher {
  VeskHandle& handle;
  std::vector<VeskEvent> seen;

  static std::string words(const VeskEvent& e) {
    if (auto* s = std::get_if<event::Status>(&e)) {
      static const char* kinds[] = {"starting", "running", "paused", "failed", "waiting"};
      std::string out = std::string("status ") + kinds[static_cast<int>(s->status.kind)];
      return s->status.reason.empty() ? out : out + ": " + s->status.reason;
    }
    if (auto* n = std::get_if<event::Notice>(&e)) return "notice " + n->text;
    if (auto* f = std::get_if<event::Frame>(&e))
      return "frame " + std::to_string(f->width) + "x" + std::to_string(f->height) + " " + std::to_string(f->pixels.size());
    if (auto* w = std::get_if<event::Swapped>(&e)) return w->error ? "swapped: " + *w->error : "swapped";
    if (std::holds_alternative<event::Snapshot>(e)) return "snapshot";
    return "event " + std::to_string(e.index());
  }

  void drain() {
    for (auto& e : handle.drain()) seen.push_back(std::move(e));
  }
  // Drains until an event whose words start with `prefix` (or 5 s pass).
  bool until(const std::string& prefix, std::chrono::milliseconds limit = 60000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    size_t checked = 0;
    while (std::chrono::steady_clock::now() < end) {
      drain();
      for (; checked < seen.size(); ++checked)
        if (words(seen[checked]).starts_with(prefix)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::vector<std::string> all(const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const auto& e : seen)
      if (std::string w = words(e); w.starts_with(prefix)) out.push_back(w);
    return out;
  }
  size_t count(const std::string& prefix) const { return all(prefix).size(); }
  void forget() { seen.clear(); }
};

bool have_guests() { return fs::exists(fixtures / "counter/counter.wasm"); }

#define NEED_GUESTS() \
  if (!have_guests()) GTEST_SKIP() << "no clang for the test guests"

void wait_for_free_slots() {
  for (int i = 0; i < 500 && detail::running_slots() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(detail::running_slots(), 0u) << "an earlier test left an instance running";
}

TEST(Loop, StartsRunsAndSendsAWholeFirstFrame) {
  NEED_GUESTS();
  VeskHandle handle = start_instance(StartRequest{.prepared = counter(), .granted = all_granted});
  Watcher w{handle};
  ASSERT_TRUE(w.until("frame"));
  auto all = w.all();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], "status starting");
  EXPECT_EQ(all[1], "notice counter started");
  EXPECT_EQ(all[2], "status running");
  EXPECT_EQ(all[3], "frame 720x420 1209600");
  auto& frame = std::get<event::Frame>(w.seen[3]);
  EXPECT_EQ(frame.x, 0u);
  EXPECT_EQ(frame.y, 0u);
  // Stop ends the thread at once (checked by state, not a tight clock).
  handle.send(command::Stop{});
  EXPECT_TRUE(handle.wait_exit(2s));
  EXPECT_TRUE(handle.exited());
}

TEST(Loop, TheNinthInstanceWaitsForASlot) {
  NEED_GUESTS();
  wait_for_free_slots();
  set_max_running(8);
  auto build = counter();
  std::vector<VeskHandle> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(start_instance(StartRequest{.prepared = build, .granted = all_granted}));
  for (auto& h : eight) ASSERT_TRUE(Watcher{h}.until("status running"));
  VeskHandle ninth = start_instance(StartRequest{.prepared = build, .granted = all_granted});
  Watcher w{ninth};
  ASSERT_TRUE(w.until("status waiting"));
  EXPECT_EQ(w.all("status").back(), "status waiting: paused \u2014 too many vesks running; close one or minimize it");
  std::this_thread::sleep_for(100ms);
  w.drain();
  EXPECT_EQ(w.count("frame"), 0u);
  EXPECT_EQ(w.count("notice counter started"), 0u);  // never booted
  // Hiding one of the eight frees its slot: the ninth runs with a full frame.
  eight[3].send(command::SetVisible{false});
  ASSERT_TRUE(w.until("frame"));
  EXPECT_EQ(w.all("status").back(), "status running");
  EXPECT_EQ(w.all("frame").front(), "frame 720x420 1209600");
  // Lowering the limit stops nobody.
  set_max_running(0);
  EXPECT_EQ(max_running(), 1u);
  std::this_thread::sleep_for(50ms);
  w.forget();
  ASSERT_TRUE(w.until("frame"));
  set_max_running(8);
}

TEST(Loop, HidingSavesAndPausesShowingResumes) {
  NEED_GUESTS();
  VeskHandle handle = start_instance(StartRequest{.prepared = counter(), .granted = all_granted});
  Watcher w{handle};
  ASSERT_TRUE(w.until("frame"));
  handle.send(command::SetVisible{false});
  ASSERT_TRUE(w.until("status paused"));
  auto tail = w.all();
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "snapshot");
  // Paused: no frames, keys dropped.
  w.forget();
  handle.send(command::Key{'p', 0});
  std::this_thread::sleep_for(150ms);
  w.drain();
  EXPECT_EQ(w.all(), std::vector<std::string>{});
  handle.send(command::SetVisible{true});
  ASSERT_TRUE(w.until("frame"));
  EXPECT_EQ(w.all("status"), std::vector<std::string>{"status running"});
  EXPECT_EQ(w.all("frame").front(), "frame 720x420 1209600");
}

TEST(Loop, ThreeTrapsWithinAMinuteGiveUp) {
  NEED_GUESTS();
  vesk_test::LogLines log;
  VeskHandle handle = start_instance(StartRequest{.prepared = counter(), .granted = all_granted});
  Watcher w{handle};
  for (int trap = 1; trap <= 3; ++trap) {
    ASSERT_TRUE(w.until("status running")) << trap;
    w.forget();
    handle.send(command::Key{'t', 0});
    ASSERT_TRUE(w.until("status failed")) << trap;
  }
  EXPECT_EQ(w.all("status failed").back(), "status failed: it crashed: it reached code that should never run");
  // No fourth start: more than a restart delay later nothing came back.
  w.forget();
  std::this_thread::sleep_for(1300ms);
  w.drain();
  EXPECT_EQ(w.count("status"), 0u);
  EXPECT_EQ(w.count("notice counter started"), 0u);
  size_t stops = 0;
  for (const auto& line : log.take()) stops += line.find("vesk vesk-a stopped: it crashed") != std::string::npos;
  EXPECT_EQ(stops, 3u);
  // A new build that takes gives it a fresh start: no guest and no slot,
  // so the build is replaced and started by admission.
  handle.send(command::Swap{counter("a", 2)});
  ASSERT_TRUE(w.until("swapped"));
  auto after = w.all();
  after.resize(3);
  EXPECT_EQ(after, (std::vector<std::string>{"notice counter started", "status running", "swapped"}));
  handle.send(command::Key{'p', 0});
  ASSERT_TRUE(w.until("notice count "));
  EXPECT_EQ(w.all("notice count "), std::vector<std::string>{"notice count 0 build 2"});
}

TEST(Loop, AnIdleVeskFallsToTwoFramesASecond) {
  NEED_GUESTS();
  VeskHandle handle = start_instance(StartRequest{.prepared = counter(), .granted = all_granted});
  Watcher w{handle};
  ASSERT_TRUE(w.until("frame"));
  handle.send(command::Key{'i', 0});  // stop drawing; each frame logs a line
  std::this_thread::sleep_for(1200ms);  // 30 unchanged frames, then the slow rate
  w.drain();
  w.forget();
  std::this_thread::sleep_for(2000ms);
  w.drain();
  EXPECT_EQ(w.count("frame"), 0u);  // frames that change nothing are not sent
  const size_t idle = w.count("notice idle frame");
  EXPECT_GE(idle, 3u);
  EXPECT_LE(idle, 6u);
  // A key brings the full rate back at once.
  w.forget();
  handle.send(command::Key{'x', 0});
  std::this_thread::sleep_for(300ms);
  w.drain();
  EXPECT_GE(w.count("notice idle frame"), 8u);
  // Drawing again: frames come back at once.
  handle.send(command::Key{'d', 0});
  w.forget();
  ASSERT_TRUE(w.until("frame", 500ms));
}

TEST(Loop, ThreeUntakenFramesStopTheDrawing) {
  NEED_GUESTS();
  VeskHandle handle = start_instance(StartRequest{.prepared = counter(), .granted = all_granted});
  // The guest draws a moving bar every frame; nothing is drained.
  for (int i = 0; i < 200 && handle.frames_in_flight->load() < 3; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handle.frames_in_flight->load(), 3u);
  Watcher w{handle};
  w.drain();  // taking them wakes the instance
  EXPECT_EQ(w.count("frame"), 3u);
  w.forget();
  ASSERT_TRUE(w.until("frame", 500ms));
}

TEST(Loop, StopDuringALongFrameReportsNothing) {
  NEED_GUESTS();
  auto demo = load_vesk_folder(fixtures / "demo", std::nullopt);
  ASSERT_TRUE(demo);
  VeskHandle handle =
      start_instance(StartRequest{.prepared = std::make_shared<const PreparedVesk>(std::move(*demo)), .granted = all_granted});
  Watcher w{handle};
  ASSERT_TRUE(w.until("status running"));
  handle.send(command::Key{27, 0});  // the demo spins in host calls
  std::this_thread::sleep_for(50ms);
  w.forget();
  handle.send(command::Stop{});
  EXPECT_TRUE(handle.wait_exit(2s));
  w.drain();
  EXPECT_EQ(w.count("status"), 0u);
}

// A boot restores the saved state and hands over the initial data; a
// write the host could not keep comes back as a notice with its reason.
TEST(Loop, BootRestoresAndTheHostReportsRefusedWrites) {
  NEED_GUESTS();
  struct Refusing final : VeskServices {
    void send(ServiceMessage message, const InboundFeeds& feeds) override {
      if (auto* change = std::get_if<KvChange>(&message)) feeds.report_storage_refusal(change->key, "the disk is full");
    }
  };
  VeskHandle handle = start_instance(StartRequest{
      .initial_data = std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'},
      .saved_snapshot = std::vector<uint8_t>{5, 0, 0, 0},
      .prepared = counter("a", 1, R"("CANVAS", "INPUT_KEYBOARD", "STORAGE_KV")"),
      .services = std::make_shared<Refusing>(),
      .granted = all_granted});
  Watcher w{handle};
  ASSERT_TRUE(w.until("status running"));
  handle.send(command::Key{'p', 0});
  ASSERT_TRUE(w.until("notice count "));
  EXPECT_EQ(w.all("notice count "), std::vector<std::string>{"notice count 5 build 1"});
  EXPECT_EQ(w.all("notice event"), std::vector<std::string>{"notice event 6 0 1 5: hello"});
  handle.send(command::Key{'k', 0});
  ASSERT_TRUE(w.until("notice this app"));
  EXPECT_EQ(w.all("notice this app"),
            std::vector<std::string>{"notice this app: a storage write was refused: the disk is full (1 so far)"});
}

// Requests of the guest and the host's answers, through the loop: each
// answer reaches `oa_event` once, with its kind, number and payload.
TEST(Answers, ReachTheGuestOnceEach) {
  NEED_GUESTS();
  CapabilitySet granted = all_granted;
  granted.insert(VeskCapability::HostCall);
  granted.insert(VeskCapability::Ai);
  VeskHandle handle = start_instance(StartRequest{
      .prepared = counter("a", 1, R"("CANVAS", "INPUT_KEYBOARD", "HOST_CALL", "AI")"), .granted = granted});
  Watcher w{handle};
  ASSERT_TRUE(w.until("status running"));
  // An undeclared verb: a number, then the runtime's own failed answer.
  handle.send(command::Key{'h', 0});
  ASSERT_TRUE(w.until("notice event"));
  EXPECT_EQ(w.all("notice event"), std::vector<std::string>{"notice event 1 1 0 28: this vesk didn't declare x:y"});
  w.forget();
  handle.send(command::Key{'a', 0});
  ASSERT_TRUE(w.until("event 5"));
  // The request, wherever it came in the drained events: the guest's next
  // event may have come in the same batch after it.
  auto asked = std::find_if(w.seen.begin(), w.seen.end(),
                            [](const VeskEvent& e) { return std::holds_alternative<event::AiRequest>(e); });
  ASSERT_NE(asked, w.seen.end());
  auto& request = std::get<event::AiRequest>(*asked);
  EXPECT_EQ(request.id, 2u);
  EXPECT_EQ(request.request, "why?");
  handle.send(command::HostCallAnswer{2, true, {'n', 'o'}});  // the wrong kind: ignored
  handle.send(command::AiAnswer{2, true, {'b', 'e', 'c', 'a', 'u', 's', 'e'}});
  handle.send(command::AiAnswer{2, true, {'a', 'g', 'a', 'i', 'n'}});  // answered already: ignored
  handle.send(command::PromptAnswer{7, std::nullopt});  // never asked: ignored
  handle.send(command::Key{'a', 0});
  handle.send(command::AiAnswer{3, true, std::vector<uint8_t>(1048577, 'x')});  // over 1 MiB: no payload
  handle.send(command::Key{'p', 0});
  ASSERT_TRUE(w.until("notice count "));
  EXPECT_EQ(w.all("notice event"),
            (std::vector<std::string>{"notice event 2 2 1 7: because", "notice event 2 3 0 0: "}));
}

TEST(Swap, ARebuiltGuestKeepsItsCount) {
  NEED_GUESTS();
  VeskHandle handle = start_instance(StartRequest{.prepared = counter("a"), .granted = all_granted});
  Watcher w{handle};
  ASSERT_TRUE(w.until("status running"));
  for (int i = 0; i < 3; ++i) handle.send(command::Key{'c', 0});
  handle.send(command::Swap{counter("a", 2)});
  ASSERT_TRUE(w.until("swapped"));
  handle.send(command::Key{'p', 0});
  ASSERT_TRUE(w.until("notice count "));
  EXPECT_EQ(w.all("notice count "), std::vector<std::string>{"notice count 3 build 2"});
  EXPECT_EQ(w.all("swapped"), std::vector<std::string>{"swapped"});
  // Another slug is another vesk: refused, and the running guest stays.
  w.forget();
  handle.send(command::Swap{counter("b", 1)});
  ASSERT_TRUE(w.until("swapped", 3000ms));
  EXPECT_EQ(w.all("swapped"), std::vector<std::string>{"swapped: the new build is a different vesk (b, not a)"});
  // A build whose start crashes keeps the old guest.
  w.forget();
  auto crashing = build_of(vesk_test::wat("(module (memory (export \"memory\") 1)"
                                          " (func (export \"oa_init\") (param i32 i32 f32 i32) unreachable))"),
                           manifest("a"));
  handle.send(command::Swap{crashing});
  ASSERT_TRUE(w.until("swapped", 3000ms));
  EXPECT_EQ(w.all("swapped"), std::vector<std::string>{"swapped: it crashed: it reached code that should never run"});
  handle.send(command::Key{'c', 0});
  handle.send(command::Key{'p', 0});
  ASSERT_TRUE(w.until("notice count "));
  EXPECT_EQ(w.all("notice count "), std::vector<std::string>{"notice count 4 build 2"});
}

TEST(Swap, SwapsStayASecondApartAndOnlyTheNewestWaits) {
  NEED_GUESTS();
  VeskHandle handle = start_instance(StartRequest{.prepared = counter("a"), .granted = all_granted});
  Watcher w{handle};
  ASSERT_TRUE(w.until("status running"));
  handle.send(command::Swap{counter("a", 2)});
  ASSERT_TRUE(w.until("swapped"));
  w.forget();
  auto start = std::chrono::steady_clock::now();
  handle.send(command::Swap{counter("b")});  // released unapplied
  handle.send(command::Swap{counter("c")});  // released unapplied
  handle.send(command::Swap{counter("a", 1)});
  ASSERT_TRUE(w.until("swapped", 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  std::this_thread::sleep_for(300ms);
  w.drain();
  EXPECT_EQ(w.all("swapped"), std::vector<std::string>{"swapped"});
}

// The host's services throw while the guest stores a key: one error line,
// the host's sentence, no restart; other instances keep drawing.
TEST(HostFaults, AThrowingImportStopsOnlyItsInstance) {
  NEED_GUESTS();
  struct Throwing final : VeskServices {
    void send(ServiceMessage, const InboundFeeds&) override { throw std::runtime_error("the store is gone"); }
  };
  vesk_test::LogLines log;
  auto kv_counter = counter("a", 1, R"("CANVAS", "INPUT_KEYBOARD", "STORAGE_KV")");
  VeskHandle broken = start_instance(
      StartRequest{.prepared = kv_counter, .services = std::make_shared<Throwing>(), .granted = all_granted});
  VeskHandle steady = start_instance(StartRequest{.prepared = counter("b"), .granted = all_granted});
  Watcher w{broken}, s{steady};
  ASSERT_TRUE(w.until("status running"));
  ASSERT_TRUE(s.until("frame"));
  broken.send(command::Key{'k', 0});
  ASSERT_TRUE(w.until("status failed"));
  EXPECT_EQ(w.all("status failed"), std::vector<std::string>{"status failed: this app hit a problem running it; restart to try again"});
  std::vector<std::string> errors;
  for (const auto& line : log.take())
    if (line.find("panicked") != std::string::npos) errors.push_back(line);
  EXPECT_EQ(errors, std::vector<std::string>{"vesk_runtime::instance vesk vesk-a: the host panicked running it"});
  // No restart a second later; the instance still serves commands.
  w.forget();
  std::this_thread::sleep_for(1300ms);
  w.drain();
  EXPECT_EQ(w.count("status"), 0u);
  EXPECT_FALSE(broken.exited());
  s.forget();
  ASSERT_TRUE(s.until("frame", 500ms));
  broken.send(command::Restart{});
  ASSERT_TRUE(w.until("status running"));
}

// The realtime feed holds at most 4096 waiting messages however fast the
// host offers them; the drops are reported once the loop looks again.
TEST(Realtime, TheFeedIsBoundedPerInstance) {
  NEED_GUESTS();
  struct Capture final : VeskServices {
    std::promise<InboundFeeds> feeds;
    std::vector<std::string> topics;
    bool given = false;
    void send(ServiceMessage message, const InboundFeeds& f) override {
      if (auto* subscribe = std::get_if<RoomSubscribe>(&message)) topics = subscribe->topics;
      if (!std::exchange(given, true)) feeds.set_value(f);
    }
  };
  auto services = std::make_shared<Capture>();
  auto got = services->feeds.get_future();
  struct Hold {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> on{false};
  };
  auto hold = std::make_shared<Hold>();
  VeskHandle handle = start_instance(StartRequest{.room = "r",
                                                  .prepared = counter("a", 1, R"("CANVAS", "REALTIME")"),
                                                  .services = services,
                                                  .repaint = [hold] { if (hold->on) hold->released.wait(); },
                                                  .granted = all_granted});
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);  // the subscribe at install
  InboundFeeds feeds = got.get();
  EXPECT_EQ(services->topics, std::vector<std::string>{"t"});  // subscribed in oa_init, sent at install
  Watcher w{handle};
  ASSERT_TRUE(w.until("frame"));
  hold->on = true;  // the next frame's pass ends in a repaint that waits
  w.drain();
  std::this_thread::sleep_for(50ms);
  auto topic = std::make_shared<const std::string>("t");
  auto payload = std::make_shared<const std::string>("x");
  size_t accepted = 0;
  for (int i = 0; i < 4097; ++i) accepted += offer_realtime_message(feeds, topic, payload);
  EXPECT_EQ(accepted, 4096u);
  hold->on = false;
  hold->release.set_value();
  ASSERT_TRUE(w.until("notice this app: "));
  // The first report comes from the pass that took the first messages: the
  // one refused at the feed.
  EXPECT_EQ(w.all("notice this app: ").front(),
            "notice this app: 1 realtime message arrived faster than the vesk could take them and was dropped");
  // The messages taken reach the guest as events of its subscription.
  EXPECT_EQ(w.all("notice event").front(), "notice event 3 1 1 1: x");
  handle.send(command::Stop{});
  ASSERT_TRUE(handle.wait_exit(2s));
  EXPECT_FALSE(offer_realtime_message(feeds, topic, payload));  // after the end: refused, not counted
}

}  // namespace
}  // namespace vesk
