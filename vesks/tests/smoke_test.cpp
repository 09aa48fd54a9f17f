// Each built-in vesk's module on the engine, as a tile runs it: it boots,
// draws a whole frame, and a click reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <vesk/bundle.hpp>
#include <vesk/engine.hpp>
#include <vesk/instance.hpp>

#include "ticker.hpp"
#include "vesks/embedded.hpp"

namespace {
using namespace std::chrono_literals;

// A call's deadline is wall time, so work sized near it passes it while a
// loaded machine (or a sanitized build) holds the processor. The tests of
// work near the limit hold the epoch ticker: their calls are then bounded
// by fuel alone, the same count on every machine, and how long the work
// takes is the benchmarks' to say. A Stop reaches a call in progress only
// at a tick, so the hold ends as a test stops its vesk: held, the Stop
// would wait for the whole call (seconds of a reload under the sanitizers).
struct TickerHeld {
  TickerHeld() { vesk::detail::hold_ticker(true); }
  ~TickerHeld() { vesk::detail::hold_ticker(false); }
  TickerHeld(const TickerHeld&) = delete;
  TickerHeld& operator=(const TickerHeld&) = delete;
};

struct MemoryServices final : vesk::VeskServices {
  std::mutex mutex;
  std::map<std::string, std::string> stored;
  vesk::KvEntries load(vesk::StorageScope) override {
    std::lock_guard lock(mutex);
    return {stored.begin(), stored.end()};
  }
  void send(vesk::ServiceMessage message, const vesk::InboundFeeds&) override {
    std::lock_guard lock(mutex);
    if (auto* change = std::get_if<vesk::KvChange>(&message)) {
      if (change->kind == vesk::KvChange::Kind::Set) stored[change->key] = change->value;
      else stored.erase(change->key);
    }
  }
};

struct Running {
  std::shared_ptr<MemoryServices> services;
  vesk::VeskHandle handle;
  std::vector<vesk::VeskEvent> seen;

  template <class T>
  const T* wait_for(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t checked = 0;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& e : handle.drain()) seen.push_back(std::move(e));
      for (; checked < seen.size(); ++checked) {
        if (auto* s = std::get_if<vesk::event::Status>(&seen[checked]);
            s && s->status.kind == vesk::RunStatus::Kind::Failed)
          ADD_FAILURE() << "the vesk stopped: " << s->status.reason;
        if (auto* t = std::get_if<T>(&seen[checked])) return t;
      }
      std::this_thread::sleep_for(2ms);
    }
    return nullptr;
  }
};

Running start(const std::string& slug, std::map<std::string, std::string> stored = {}) {
  const auto module = tolvane::embedded_vesk_module(slug);
  const auto manifest = tolvane::embedded_vesk_manifest(slug);
  auto prepared = vesk::prepare_vesk(std::vector<uint8_t>(manifest.begin(), manifest.end()),
                                     std::vector<uint8_t>(module.begin(), module.end()), {},
                                     vesk::sha256_digest_hex(std::vector<uint8_t>(module.begin(), module.end())),
                                     {vesk::BundleOrigin::Pulled{"test"}});
  EXPECT_TRUE(prepared) << prepared.error().text();
  auto build = std::make_shared<const vesk::PreparedVesk>(std::move(*prepared));
  auto services = std::make_shared<MemoryServices>();
  services->stored = std::move(stored);
  return Running{services, vesk::start_instance(vesk::StartRequest{
      .prepared = build,
      .services = services,
      .granted = vesk::manifest_capabilities(build->manifest),
  })};
}

// Where a click asks the vesk for something the host sees: a text prompt,
// or (with no prompt) a value kept under the key prefix.
struct Case {
  const char* slug;
  float x, y;
  const char* stores = nullptr;
  bool needs_tiles = false;
  const char* calls = nullptr;  // a host call of this verb instead
  int key_first = 0;            // a key pressed before the click
};
const Case cases[] = {
    {"todo", 720 - 54, 28},
    {"notes", 720 - 148 - 20, 28},
    {"board", 720 - 36, 28},
    {"whiteboard", 100, 50, "shape:"},
    {"links", 720 - 148 - 20, 28},
    {"snippets", 720 - 148 - 20, 28},
    {"projects", 200, 56 + 26, nullptr, true, "tolvane:tile.focus"},
    {"keys", 200, 56 + 36 + 20, nullptr, false, "tolvane:shell.type", 51},
    {"timer", 376 + 300, 113 + 40},
    {"countdown", 720 - 148 - 20, 28},
    {"habits", 720 - 148 - 20, 28},
    {"tracker", 720 - 148 - 20, 28},
    {"split", 720 - 148 - 20, 28},
    {"regex", 720 - 148 - 20, 28},
    {"devtools", 300, 120},
    {"agents", 300, 200, nullptr, false, "tolvane:agents.list"},
    {"activity", 300, 200, nullptr, false, "tolvane:activity.recent"},
};

TEST(BuiltinVesks, EachBootsDrawsAndTakesAClick) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    if (tolvane::embedded_vesk_module(c.slug).empty()) continue;
    Running run = start(c.slug);
    const auto* frame = run.wait_for<vesk::event::Frame>();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, 720u);
    EXPECT_EQ(frame->height, 420u);
    if (c.needs_tiles) {
      // Answers the tile list with one shell so that a folder shows up.
      const auto* call = run.wait_for<vesk::event::HostCallRequest>();
      ASSERT_NE(call, nullptr);
      const std::string tiles = R"({"tiles":[{"kind":"shell","id":3,"cwd":"~/src"}]})";
      run.handle.send(vesk::command::HostCallAnswer{call->id, true, std::vector<uint8_t>(tiles.begin(), tiles.end())});
      std::this_thread::sleep_for(600ms);
    }
    if (c.key_first) {
      run.handle.send(vesk::command::Key{c.key_first, 0});
      run.handle.send(vesk::command::Key{c.key_first, 1});
      std::this_thread::sleep_for(200ms);
    }
    run.handle.send(vesk::command::Pointer{2, c.x, c.y, -1});
    run.handle.send(vesk::command::Pointer{0, c.x, c.y, 0});
    run.handle.send(vesk::command::Pointer{1, c.x, c.y, 0});
    if (c.calls) {
      bool called = false;
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!called && std::chrono::steady_clock::now() < end) {
        for (auto& e : run.handle.drain()) run.seen.push_back(std::move(e));
        for (const auto& e : run.seen)
          if (auto* call = std::get_if<vesk::event::HostCallRequest>(&e)) called |= call->name == c.calls;
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_TRUE(called) << "no call of " << c.calls;
      for (const auto& e : run.seen) {
        if (called) break;
        if (auto* p = std::get_if<vesk::event::PromptRequest>(&e)) ADD_FAILURE() << "prompt " << p->first << " / " << p->second;
        if (auto* h = std::get_if<vesk::event::HostCallRequest>(&e)) ADD_FAILURE() << "call " << h->name << " " << h->payload;
      }
    } else if (!c.stores) {
      EXPECT_NE(run.wait_for<vesk::event::PromptRequest>(), nullptr);
    } else {
      bool kept = false;
      for (int i = 0; i < 500 && !kept; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(run.services->mutex);
        for (const auto& [key, value] : run.services->stored) kept |= key.starts_with(c.stores);
      }
      EXPECT_TRUE(kept);
    }
    run.handle.send(vesk::command::Stop{});
    EXPECT_TRUE(run.handle.wait_exit(5s));
  }
}

// The worst a pattern can do: four runaway samples spend the whole step
// budget in one frame, which must end by the budget's own stop, within the
// work a frame may do, and not by the vesk being stopped.
TEST(BuiltinVesks, RegexStopsARunawayPatternByItsOwnBudget) {
  std::optional<TickerHeld> fuel_alone(std::in_place);
  if (tolvane::embedded_vesk_module("regex").empty()) GTEST_SKIP() << "regex is not built";
  std::map<std::string, std::string> stored{{"seeded", R"({"at":1})"}, {"pattern", R"x({"p":"(a*)*b"})x"}};
  for (int i = 0; i < 5; ++i)
    stored["s:r" + std::to_string(i)] = R"({"t":")" + std::string(200, 'a') + R"(","c":)" + std::to_string(i) + "}";
  Running run = start("regex", stored);
  ASSERT_NE(run.wait_for<vesk::event::Frame>(), nullptr);
  std::this_thread::sleep_for(300ms);
  for (auto& e : run.handle.drain()) run.seen.push_back(std::move(e));
  for (const auto& e : run.seen) {
    if (auto* s = std::get_if<vesk::event::Status>(&e)) {
      EXPECT_NE(s->status.kind, vesk::RunStatus::Kind::Failed) << s->status.reason;
    }
  }
  run.handle.send(vesk::command::Stop{});
  fuel_alone.reset();
  EXPECT_TRUE(run.handle.wait_exit(5s));
}

// A vesk with nothing going on draws nothing: after its first picture no
// frame reaches the tile for a second and a half.
TEST(BuiltinVesks, AQuietVeskDrawsNothing) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    if (tolvane::embedded_vesk_module(c.slug).empty()) continue;
    Running run = start(c.slug, {{"seeded", R"({"at":1})"}});
    ASSERT_NE(run.wait_for<vesk::event::Frame>(), nullptr);
    std::this_thread::sleep_for(500ms);  // the first reload settles
    run.handle.drain();
    std::this_thread::sleep_for(1500ms);
    int frames = 0;
    for (const auto& e : run.handle.drain()) frames += std::holds_alternative<vesk::event::Frame>(e);
    EXPECT_EQ(frames, 0);
    run.handle.send(vesk::command::Stop{});
    EXPECT_TRUE(run.handle.wait_exit(5s));
  }
}

// Each vesk that keeps data fits its 16 MB ceiling with the largest store
// it can be given: 256 keys of 16 KiB under its own prefix, read at start
// and again by the reloads that follow.
TEST(BuiltinVesks, EachFitsItsMemoryWithAFullStore) {
  const std::pair<const char*, const char*> kept[] = {
      {"todo", "item:"},     {"notes", "note:"}, {"board", "card:"},  {"whiteboard", "shape:"}, {"links", "link:"},
      {"snippets", "snip:"}, {"projects", "dir:"}, {"timer", "done:"}, {"countdown", "date:"}, {"habits", "habit:"},
      {"tracker", "point:"}, {"split", "cost:"}, {"regex", "s:"},
  };
  const std::string pad(16384 - 200, 'x');
  for (const auto& [slug, prefix] : kept) {
    SCOPED_TRACE(slug);
    if (tolvane::embedded_vesk_module(slug).empty()) continue;
    std::optional<TickerHeld> fuel_alone(std::in_place);
    std::map<std::string, std::string> stored{{"seeded", R"({"at":1})"}};
    for (int i = 0; i < 256; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "k%07d", i);
      stored[std::string(prefix) + id] = R"({"t":"a full store","n":"x","d":"2026-01-01","c":1,"p":"~/x","pad":")" + pad +
                                         R"(","u":1,"o":"a1b2c3d4"})";
    }
    Running run = start(slug, stored);
    ASSERT_NE(run.wait_for<vesk::event::Frame>(), nullptr);
    std::this_thread::sleep_for(1200ms);  // three reloads
    for (auto& e : run.handle.drain()) run.seen.push_back(std::move(e));
    for (const auto& e : run.seen) {
      if (auto* s = std::get_if<vesk::event::Status>(&e)) {
        EXPECT_NE(s->status.kind, vesk::RunStatus::Kind::Failed) << s->status.reason;
      }
    }
    run.handle.send(vesk::command::Stop{});
    fuel_alone.reset();
    EXPECT_TRUE(run.handle.wait_exit(30s));  // a bound for a loaded, sanitized machine, not a time to meet
  }
}

}  // namespace
