// A plug-in written in C, run the way an embedder runs one: its imports
// linked under the types the guest itself declared, frame after frame with
// fuel set before each call, an epoch deadline checked against a clock and
// a limiter on its memory; each way of overrunning is told apart by its
// trap code and the limiter's flag. Its compiled form survives serialising.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <testkit/testkit.hpp>

#include "wasm/wasm.hpp"

namespace {

using Clock = std::chrono::steady_clock;

#ifdef TOLVANE_WASM_PLUGIN
std::vector<uint8_t> plugin_bytes() {
  std::string bytes = testkit::read_file(TOLVANE_WASM_PLUGIN);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
#endif

constexpr wasm::Config plugin_config() {
  wasm::Config config;
  config.fuel = true;
  config.epoch = true;
  config.canonicalize_nans = true;
  return config;
}

// What the host functions see and record.
struct HostState {
  uint64_t import_cost = 1000;
  Clock::time_point deadline{};
  std::vector<std::string> log;
  std::vector<std::string> calls;  // the other imports with their arguments
};

// Refuses memory past a ceiling and remembers that it did.
struct Limiter : wasm::ResourceLimiter {
  uint64_t max_bytes = 4 << 20;
  bool memory_refused = false;
  bool memory_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override {
    if (desired <= max_bytes) return true;
    memory_refused = true;
    return false;
  }
  bool table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= 100000; }
  uint64_t instances() const override { return 1; }
  uint64_t tables() const override { return 1; }
  uint64_t memories() const override { return 1; }
};

double as_number(const wasm::Value& v) {
  switch (v.type) {
    case wasm::ValType::i32: return v.i32;
    case wasm::ValType::i64: return static_cast<double>(v.i64);
    case wasm::ValType::f32: return v.f32;
    case wasm::ValType::f64: return v.f64;
    default: return 0;
  }
}

wasm::Value number_as(wasm::ValType type, double x) {
  switch (type) {
    case wasm::ValType::i32: return wasm::Value::from_i32(static_cast<int32_t>(x));
    case wasm::ValType::i64: return wasm::Value::from_i64(static_cast<int64_t>(x));
    case wasm::ValType::f32: return wasm::Value::from_f32(static_cast<float>(x));
    default: return wasm::Value::from_f64(x);
  }
}

// Every import of the module defined under the guest's own declared type:
// numbers in, one number out, the text of `log` read from guest memory.
wasm::Linker link_plugin(const wasm::Engine& engine, const wasm::Module& module) {
  wasm::Linker linker(engine);
  for (const auto& import : module.imports()) {
    EXPECT_EQ(import.kind, wasm::ExternKind::func) << import.name;
    auto body = [name = import.name](wasm::Caller& caller, std::span<const wasm::Value> args,
                                     std::span<wasm::Value> results) -> std::optional<wasm::Trap> {
      auto* host = caller.store().host_data<HostState>();
      if (auto trap = caller.consume_fuel(host->import_cost)) {
        caller.set_fuel(0);
        return trap;
      }
      double answer = 0;
      if (name == "log") {
        std::string text(static_cast<size_t>(as_number(args[1])), '\0');
        auto memory = caller.memory();
        if (!memory || !memory->read(static_cast<uint32_t>(as_number(args[0])),
                                     std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())))
          return wasm::Trap::host_error("log text outside the guest's memory");
        host->log.push_back(std::move(text));
      } else if (name == "now_ms") {
        answer = 12.5;
      } else {
        std::string call = name;
        for (const auto& a : args) call += " " + std::to_string(as_number(a));
        host->calls.push_back(std::move(call));
      }
      for (auto& r : results) r = number_as(r.type, answer);
      return std::nullopt;
    };
    auto defined = linker.define_func(import.module, import.name, import.type.func, body);
    EXPECT_TRUE(defined) << defined.error().message;
  }
  return linker;
}

// One plug-in instance in a store of its own, called the way a frame loop
// calls it.
struct Plugin {
  wasm::Store store;
  Limiter limiter;
  std::shared_ptr<HostState> host = std::make_shared<HostState>();
  std::optional<wasm::Instance> instance;
  uint64_t fuel_per_call = 2'000'000;
  // Generous, so that a loaded machine never stops a well-behaved call;
  // the endless frame gets a short one.
  std::chrono::milliseconds deadline{30'000};

  Plugin(const wasm::Engine& engine, const wasm::InstancePre& pre, int32_t tag) : store(engine) {
    store.set_host_data(host);
    store.set_limiter(&limiter);
    store.on_epoch_deadline([](wasm::Store& s) {
      auto* h = s.host_data<HostState>();
      return Clock::now() >= h->deadline ? wasm::EpochAction::stop() : wasm::EpochAction::keep_going_for(1);
    });
    arm();
    auto made = pre.instantiate(store);
    EXPECT_TRUE(made) << made.error().message;
    if (!made) return;
    instance = *made;
    auto init = instance->func("oa_init")->typed<void(int32_t, int32_t, float, int32_t)>();
    EXPECT_TRUE(init);
    arm();
    EXPECT_TRUE(init->call(store, 320, 200, 1.0f, tag));
  }

  void arm() {
    ASSERT_TRUE(store.set_fuel(fuel_per_call));
    host->deadline = Clock::now() + deadline;
    store.set_epoch_deadline(1);
  }

  std::expected<void, wasm::Trap> frame() {
    arm();
    return instance->func("oa_frame")->typed<void(float)>()->call(store, 16.0f);
  }
};

// Advances the engine's epoch every few milliseconds while it lives.
struct Ticker {
  explicit Ticker(const wasm::Engine& engine)
      : thread([&engine](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            engine.increment_epoch();
          }
        }) {}
  std::jthread thread;
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TOLVANE_WASM_PLUGIN
    GTEST_SKIP() << "no clang to build the test plug-in";
#else
    bytes = plugin_bytes();
    auto compiled = wasm::Module::compile(engine, bytes);
    ASSERT_TRUE(compiled) << compiled.error().message;
    module = *compiled;
#endif
  }
  wasm::Engine engine{plugin_config()};
  std::vector<uint8_t> bytes;
  std::optional<wasm::Module> module;
};

TEST_F(PluginTest, ListsImportsAndExportsWithTheGuestsTypes) {
  using wasm::ValType;
  std::map<std::string, wasm::FuncType> imports;
  for (const auto& i : module->imports()) imports[i.module + "." + i.name] = i.type.func;
  EXPECT_EQ(imports.size(), 4u);
  EXPECT_EQ(imports["host.log"], (wasm::FuncType{{ValType::i32, ValType::i32}, {}}));
  EXPECT_EQ(imports["host.play_tone"], (wasm::FuncType{{ValType::f32, ValType::f32, ValType::i32, ValType::f32}, {}}));
  EXPECT_EQ(imports["host.now_ms"], (wasm::FuncType{{}, {ValType::f64}}));

  std::map<std::string, wasm::ExternType> exports;
  for (const auto& e : module->exports()) exports[e.name] = e.type;
  ASSERT_TRUE(exports.contains("memory"));
  EXPECT_EQ(exports["memory"].kind, wasm::ExternKind::memory);
  EXPECT_EQ(exports["memory"].memory.limits.min, 2u);
  EXPECT_EQ(exports["oa_alloc"].func, (wasm::FuncType{{ValType::i32}, {ValType::i32}}));
  EXPECT_EQ(exports["oa_init"].func, (wasm::FuncType{{ValType::i32, ValType::i32, ValType::f32, ValType::i32}, {}}));
  EXPECT_EQ(exports["oa_frame"].func, (wasm::FuncType{{ValType::f32}, {}}));
}

TEST_F(PluginTest, RunsFramesAndStopsEachOverrunByItsOwnMeans) {
  auto pre = link_plugin(engine, *module).instantiate_pre(*module);
  ASSERT_TRUE(pre) << pre.error().message;
  Ticker ticker(engine);

  struct Case {
    const char* what;
    int32_t tag;
    std::optional<wasm::TrapCode> third_frame;  // nullopt: the frame returns
    bool memory_refused;
    uint64_t fuel;
  };
  const Case cases[] = {
      {"well-behaved", 0, std::nullopt, false, 2'000'000},
      // Fuel enough for minutes of spinning: only the deadline can stop it.
      {"endless frame", 1, wasm::TrapCode::interrupt, false, 1'000'000'000'000},
      {"import loop", 2, wasm::TrapCode::out_of_fuel, false, 2'000'000},
      {"memory grab", 3, wasm::TrapCode::unreachable, true, 2'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plugin plugin(engine, *pre, c.tag);
    ASSERT_TRUE(plugin.instance);
    plugin.fuel_per_call = c.fuel;
    for (int i = 1; i <= 2; ++i) {
      auto r = plugin.frame();
      ASSERT_TRUE(r) << r.error().message;
      // Fuel is set before each call, so every normal frame costs the same.
      EXPECT_LT(plugin.store.fuel(), plugin.fuel_per_call);
      EXPECT_GT(plugin.store.fuel(), plugin.fuel_per_call - 100'000);
      EXPECT_FALSE(plugin.limiter.memory_refused);
    }
    if (c.tag == 1) plugin.deadline = std::chrono::milliseconds(200);
    const auto started = Clock::now();
    auto third = plugin.frame();
    if (!c.third_frame) {
      EXPECT_TRUE(third) << third.error().message;
    } else {
      ASSERT_FALSE(third);
      EXPECT_EQ(third.error().code, *c.third_frame) << third.error().message;
    }
    EXPECT_EQ(plugin.limiter.memory_refused, c.memory_refused);
    if (c.tag == 1) {
      // Stopped by the clock the callback reads, not by fuel.
      EXPECT_GE(Clock::now() - started, plugin.deadline);
      EXPECT_GT(plugin.store.fuel(), 0u);
    }
    if (c.tag == 2) {
      // Each host call paid its price until the fuel could not.
      size_t again = std::count(plugin.host->log.begin(), plugin.host->log.end(), "again");
      EXPECT_GT(again, 1000u);
      EXPECT_LE(again, plugin.fuel_per_call / plugin.host->import_cost);
      EXPECT_EQ(plugin.store.fuel(), 0u);
    }
    EXPECT_EQ(plugin.host->log[0], "frame 1");
    EXPECT_EQ(plugin.host->log[1], "frame 2");
    EXPECT_EQ(plugin.host->log[2], "frame 3");
    // The guest's i32 third argument of play_tone arrives as an integer.
    EXPECT_EQ(plugin.host->calls[1], "play_tone 440.000000 0.500000 1.000000 12.500000");
  }
}

TEST_F(PluginTest, HostPlacesAPayloadThroughOaAllocAndTheGuestReadsIt) {
  auto pre = link_plugin(engine, *module).instantiate_pre(*module);
  ASSERT_TRUE(pre) << pre.error().message;
  Plugin plugin(engine, *pre, 0);
  auto alloc = plugin.instance->func("oa_alloc")->typed<uint32_t(int32_t)>();
  ASSERT_TRUE(alloc);
  const std::string payload = "hello from the host";
  plugin.arm();
  auto at = alloc->call(plugin.store, static_cast<int32_t>(payload.size()));
  ASSERT_TRUE(at) << at.error().message;
  auto memory = plugin.instance->memory("memory");
  ASSERT_TRUE(memory);
  ASSERT_NE(*at, 0u);
  ASSERT_TRUE(memory->write(*at, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
  ASSERT_TRUE(plugin.frame());
  EXPECT_EQ(plugin.host->log, (std::vector<std::string>{"frame 1", payload}));

  // Host copies are bounds-checked, including ranges whose end overflows.
  uint8_t four[4] = {1, 2, 3, 4};
  const uint64_t size = memory->size_bytes();
  EXPECT_TRUE(memory->write(size - 4, four));
  EXPECT_FALSE(memory->write(size - 3, four));
  EXPECT_FALSE(memory->read(UINT64_MAX - 1, four));
  EXPECT_TRUE(memory->read(size, std::span<uint8_t>()));
}

TEST_F(PluginTest, LinkerRefusesMissingMistypedAndDuplicateDefinitions) {
  using wasm::ValType;
  auto noop = [](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value>) -> std::optional<wasm::Trap> {
    return std::nullopt;
  };
  wasm::Linker linker(engine);
  ASSERT_TRUE(linker.define_func("host", "log", {{ValType::i32, ValType::i32}, {}}, noop));
  auto twice = linker.define_func("host", "log", {{ValType::i32, ValType::i32}, {}}, noop);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, wasm::Error::Kind::unlinkable);
  EXPECT_NE(twice.error().message.find("host.log"), std::string::npos);

  auto missing = linker.instantiate_pre(*module);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, wasm::Error::Kind::unlinkable);
  EXPECT_EQ(missing.error().message, "unknown import host.fill_rect");

  // The host's table says f32 for play_tone's third parameter; the guest
  // declared i32, so a definition with the table's type does not link.
  ASSERT_TRUE(linker.define_func("host", "fill_rect", {{ValType::f32, ValType::f32, ValType::f32, ValType::f32}, {}}, noop));
  ASSERT_TRUE(linker.define_func("host", "now_ms", {{}, {ValType::f64}}, noop));
  ASSERT_TRUE(linker.define_func("host", "play_tone", {{ValType::f32, ValType::f32, ValType::f32, ValType::f32}, {}}, noop));
  auto mistyped = linker.instantiate_pre(*module);
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message,
            "incompatible import type for host.play_tone: it declares (f32 f32 i32 f32) -> (), "
            "the host defines (f32 f32 f32 f32) -> ()");

  // A module compiled by an engine of other settings is not linked.
  wasm::Engine other(wasm::Config{.fuel = true});
  auto foreign = wasm::Module::compile(other, bytes);
  ASSERT_TRUE(foreign);
  auto refused = link_plugin(engine, *foreign).instantiate_pre(*foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, wasm::Error::Kind::unlinkable);
  // Nor is a pre-instance instantiated in a store of such an engine.
  auto pre = link_plugin(engine, *module).instantiate_pre(*module);
  ASSERT_TRUE(pre);
  wasm::Store other_store(other);
  auto made = pre->instantiate(other_store);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "module was compiled for an engine with other settings");
}

// Runs four frames with a payload and gives everything the host saw.
std::vector<std::string> transcript(const wasm::Engine& engine, const wasm::Module& module) {
  auto pre = link_plugin(engine, module).instantiate_pre(module);
  EXPECT_TRUE(pre);
  if (!pre) return {};
  Plugin plugin(engine, *pre, 0);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto r = plugin.frame();
    EXPECT_TRUE(r);
    seen.push_back("fuel " + std::to_string(plugin.store.fuel()));
  }
  seen.insert(seen.end(), plugin.host->log.begin(), plugin.host->log.end());
  seen.insert(seen.end(), plugin.host->calls.begin(), plugin.host->calls.end());
  return seen;
}

TEST_F(PluginTest, SerialisedModuleRunsIdenticallyInAnotherEngineOfTheSameSettings) {
  std::vector<uint8_t> blob = module->serialize();
  wasm::Engine second(plugin_config());
  ASSERT_EQ(second.fingerprint(), engine.fingerprint());
  auto loaded = wasm::Module::deserialize(second, blob);
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto names = [](const wasm::Module& m) {
    std::vector<std::string> out;
    for (const auto& i : m.imports()) out.push_back(i.name + wasm::to_string(i.type.func));
    for (const auto& e : m.exports()) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names(*loaded), names(*module));
  auto original = transcript(engine, *module);
  EXPECT_EQ(original.size(), 4u + 4u + 8u);
  EXPECT_EQ(transcript(second, *loaded), original);
  // Serialising the loaded module gives the same bytes again.
  EXPECT_EQ(loaded->serialize(), blob);
}

TEST_F(PluginTest, RefusesBlobsFromOtherEnginesTruncatedOrAltered) {
  const std::vector<uint8_t> blob = module->serialize();
  const size_t n = blob.size();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  auto flipped = [&](size_t at) {
    auto b = blob;
    b[at] ^= 0x01;
    return b;
  };
  std::vector<Case> cases = {
      {"empty", {}, "not a serialised module"},
      {"the wasm binary itself", bytes, "not a serialised module"},
      {"cut in the header", {blob.begin(), blob.begin() + 12}, "serialised module is truncated"},
      {"cut in half", {blob.begin(), blob.begin() + n / 2}, "serialised module is truncated"},
      {"last byte missing", {blob.begin(), blob.end() - 1}, "serialised module is truncated"},
      {"a byte appended", [&] { auto b = blob; b.push_back(0); return b; }(),
       "serialised module has bytes after its end"},
      {"magic altered", flipped(1), "not a serialised module"},
      {"fingerprint altered", flipped(20), nullptr},
      {"code altered", flipped(n / 2), "serialised module does not match its digest"},
      {"digest altered", flipped(n - 1), "serialised module does not match its digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = wasm::Module::deserialize(engine, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wasm::Error::Kind::malformed);
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }

  // Every engine setting built into code makes the blob foreign.
  for (wasm::Config other : {wasm::Config{.fuel = true}, wasm::Config{.fuel = true, .epoch = true},
                             wasm::Config{.canonicalize_nans = true, .epoch = true}}) {
    wasm::Engine e(other);
    EXPECT_NE(e.fingerprint(), engine.fingerprint());
    auto r = wasm::Module::deserialize(e, blob);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("serialised module is from an engine with other settings"))
        << r.error().message;
  }
  // The stack budget is not built into code, so it does not count.
  wasm::Config bigger_stack = plugin_config();
  bigger_stack.stack_bytes *= 2;
  EXPECT_EQ(wasm::Engine(bigger_stack).fingerprint_hash(), engine.fingerprint_hash());
}

}  // namespace
