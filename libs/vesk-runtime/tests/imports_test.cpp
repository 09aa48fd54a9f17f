// The storage, request, message, clock and randomness imports, called by
// real guests on the engine: each guest's `oa_pointer` passes its four
// numbers to one import and keeps the answer at address 0, so a test can
// call an import with any arguments and read what it answered.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "guest.hpp"
#include "imports.hpp"
#include "kv_store.hpp"
#include "vm.hpp"

namespace vesk {
namespace {

using vesk_test::wat;

// Records what the runtime hands the host; `load` answers `stored`.
struct RecordingServices final : VeskServices {
  KvEntries stored;
  std::vector<ServiceMessage> sent;
  KvEntries load(StorageScope) override { return stored; }
  void send(ServiceMessage message, const InboundFeeds&) override { sent.push_back(std::move(message)); }
};

// A guest whose oa_pointer calls `import` (with `params` of its four
// numbers) and stores the f64 answer at 0; `data` is placed at 1024.
std::string guest_of(const std::string& import, int params, bool answers, const std::string& data = "") {
  std::string types, args;
  for (int i = 0; i < params; ++i) {
    types += " f64";
    args += " (local.get " + std::to_string(i) + ")";
  }
  std::string call = "(call $f" + args + ")";
  return "(module (import \"host\" \"" + import + "\" (func $f (param" + types + ")" + (answers ? " (result f64)" : "") +
         "))"
         " (memory (export \"memory\") 2)"
         " (data (i32.const 1024) \"" + data + "\")"
         " (func (export \"oa_pointer\") (param f64 f64 f64 f64)"
         " i32.const 0 " + (answers ? call : call + " f64.const 0") + " f64.store))";
}

struct Guest {
  GuestVm vm;
  HostState& host() { return *vm.host; }
  // Calls the import through the guest; its answer.
  double call(double a = 0, double b = 0, double c = 0, double d = 0) {
    const double args[4] = {a, b, c, d};
    auto r = call_guest(vm, VeskExport::OaPointer, args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    double answer = 0;
    std::memcpy(&answer, vm.host->memory->data(), 8);
    return answer;
  }
  std::string bytes_at(size_t at, size_t n) { return std::string(reinterpret_cast<const char*>(vm.host->memory->data() + at), n); }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (auto& e : std::exchange(vm.host->outgoing, {}))
      if (auto* n = std::get_if<event::Notice>(&e)) out.push_back(n->text);
    return out;
  }
};

struct Fixture {
  CapabilitySet granted;
  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
  std::vector<std::string> host_calls;
  bool realtime = false;
  std::shared_ptr<const VeskClock> clock = std::make_shared<const VeskClock>();
};

Guest boot(const std::string& text, const Fixture& setup) {
  auto module = compile_cached(EngineKind::Main, std::nullopt, wat(text));
  EXPECT_TRUE(module) << (module ? "" : module.error());
  auto bound = bind_exports(EngineKind::Main, *module);
  EXPECT_TRUE(bound) << (bound ? "" : bound.error());
  CallLimits limits = derive_call_limits(std::nullopt, EngineKind::Main);
  std::optional<KvStore> kv;
  if (setup.granted.contains(VeskCapability::StorageKv)) kv = kv_store_open(StorageScope::User, setup.services, InboundFeeds{});
  std::optional<RealtimeLink> link;
  if (setup.realtime) link = RealtimeLink{setup.services, InboundFeeds{}};
  auto host = new_host_state(HostStateInputs{.granted = setup.granted,
                                             .host_calls = setup.host_calls,
                                             .clock = setup.clock,
                                             .memory_bytes = limits.memory_bytes,
                                             .kv = std::move(kv),
                                             .realtime = std::move(link)});
  auto vm = create_guest(std::make_shared<const BoundExports>(std::move(*bound)), std::move(host), limits);
  EXPECT_TRUE(vm);
  return Guest{std::move(*vm)};
}

const CapabilitySet kv_granted{VeskCapability::StorageKv};

TEST(KvStore, KeyRules) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string emoji_key, wide_key;
  for (int i = 0; i < 256; ++i) emoji_key += emoji, wide_key += "\xE2\x82\xAC";  // three bytes, one unit
  struct Case {
    std::string key;
    KvKeyProblem want;
  } cases[] = {
      {"card:1", KvKeyProblem::None},
      {emoji_key, KvKeyProblem::TooLong},
      {wide_key, KvKeyProblem::None},  // 768 bytes, 256 characters
      {std::string(256, 'k'), KvKeyProblem::None},
      {std::string(257, 'k'), KvKeyProblem::TooLong},
      {std::string(300, 'k') + "\n", KvKeyProblem::LineBreak},  // the line break is told first
  };
  for (const auto& c : cases) EXPECT_EQ(kv_key_problem(c.key), c.want) << c.key.size();
}

TEST(KvStore, TotalsAndTheFourMebibyteCap) {
  auto services = std::make_shared<RecordingServices>();
  const uint64_t cap = 4194304;
  services->stored = {{"big", std::string(cap - 4 - 3, 'v')}, {"small", "0123456789"}};
  KvStore store = kv_store_open(StorageScope::Install, services, InboundFeeds{});
  ASSERT_EQ(store.total, cap - 4 + 15);  // already past the cap once "small" counts
  EXPECT_EQ(kv_store_put(store, "new-key-10", "0123456789"), "more than its 4 MiB of storage");
  // Replacing a value by a shorter one lowers the total and passes.
  EXPECT_EQ(kv_store_put(store, "small", "0"), std::nullopt);
  EXPECT_EQ(store.total, cap - 4 + 6);
  EXPECT_EQ(kv_store_put(store, "a\nb", "x"), "a key with a line break in it");
  EXPECT_EQ(kv_store_put(store, "v", std::string(262145, 'x')), "a value larger than 256 KiB");
  // Deleting an absent key still tells the host.
  kv_store_delete(store, "absent");
  ASSERT_EQ(services->sent.size(), 2u);
  auto* set = std::get_if<KvChange>(&services->sent[0]);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->kind, KvChange::Kind::Set);
  EXPECT_EQ(set->value, "0");
  auto* del = std::get_if<KvChange>(&services->sent[1]);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->kind, KvChange::Kind::Delete);
  EXPECT_EQ(del->key, "absent");
  EXPECT_EQ(store.count, 2u);
}

TEST(StorageImports, KeysGetsAndRefusals) {
  Fixture setup{.granted = kv_granted};
  setup.services->stored = {{"card:1", "hello"}, {"card:2", "x"}, {"date:1", "y"}};
  Guest keys = boot(guest_of("kv_keys", 4, true, "card:"), setup);
  // 13 bytes: card:1, a line feed, card:2.
  EXPECT_EQ(keys.call(1024, 5, 2048, 64), 13);
  EXPECT_EQ(keys.bytes_at(2048, 13), "card:1\ncard:2");
  EXPECT_EQ(keys.call(1024, 5, 2048, 12), -13);
  EXPECT_EQ(keys.call(1024, 0, 2048, 64), 20);  // the empty prefix takes every key
  EXPECT_EQ(keys.call(1026, 3, 2048, 64), 0);  // "rd:": no key starts so
  EXPECT_EQ(keys.call(1029, 0, 3000000, 64), 0);  // output past the memory: bad bytes
  EXPECT_EQ(keys.notices(), (std::vector<std::string>{
                                "this app: kv_keys was handed bytes outside the vesk's memory or over the size limit and did nothing (1 so far)"}));

  Guest get = boot(guest_of("kv_get", 4, true, "card:1nope"), setup);
  std::memset(get.host().memory->data() + 4096, '.', 8);
  EXPECT_EQ(get.call(1024, 6, 4096, 3), -5);  // room for 3 of 5 bytes: nothing written
  EXPECT_EQ(get.bytes_at(4096, 5), ".....");
  EXPECT_EQ(get.call(1024, 6, 4096, 5), 5);
  EXPECT_EQ(get.bytes_at(4096, 6), "hello.");
  EXPECT_EQ(get.call(1024, 6, 4096, std::nan("")), 5);  // NaN room is never smaller
  EXPECT_EQ(get.call(1030, 4, 4096, 64), -1);  // absent
  EXPECT_EQ(get.call(1024, 6, -1, 64), -1);
}

TEST(StorageImports, SetRefusalsAreThrottledNotices) {
  Fixture setup{.granted = kv_granted};
  setup.services->stored = {{"big", std::string(4194304 - 3, 'v')}};
  Guest set = boot(guest_of("kv_set", 4, false, "keyvalue"), setup);
  for (int i = 0; i < 4; ++i) set.call(1024, 3, 1027, 5);
  const std::string refused = "this app: a storage write was refused: more than its 4 MiB of storage ";
  EXPECT_EQ(set.notices(), (std::vector<std::string>{refused + "(1 so far)", refused + "(2 so far)", refused + "(4 so far)"}));
  EXPECT_TRUE(setup.services->sent.empty());
  // A value of 262,145 bytes is refused as it is read: bad bytes.
  set.call(1024, 3, 1027, 262145);
  EXPECT_EQ(set.notices(), (std::vector<std::string>{
                               "this app: kv_set was handed bytes outside the vesk's memory or over the size limit and did nothing (1 so far)"}));
}

TEST(StorageImports, WithoutTheCapability) {
  Fixture setup;  // nothing granted
  setup.services->stored = {{"card:1", "hello"}};
  EXPECT_EQ(boot(guest_of("kv_get", 4, true, "card:1"), setup).call(1024, 6, 4096, 64), -1);
  EXPECT_EQ(boot(guest_of("kv_keys", 4, true, "card:"), setup).call(1024, 5, 4096, 64), 0);
  boot(guest_of("kv_set", 4, false, "kv"), setup).call(1024, 1, 1025, 1);
  EXPECT_TRUE(setup.services->sent.empty());
  for (const char* fs : {"fs_read", "fs_list", "fs_del"}) EXPECT_EQ(boot(guest_of(fs, 2, true), setup).call(), -1) << fs;
  EXPECT_EQ(boot(guest_of("fs_write", 4, true), setup).call(), -1);
}

TEST(RequestImports, HostCallsAndTheirDeclarations) {
  Fixture setup{.granted = {VeskCapability::HostCall, VeskCapability::Ai}, .host_calls = {"tiles:open"}};
  Guest g = boot(guest_of("host_call", 4, true, "tiles:openx:y{}"), setup);
  EXPECT_EQ(g.call(1024, 10, 1037, 2), 1);  // declared: a request for the host
  ASSERT_EQ(g.host().outgoing.size(), 1u);
  auto* request = std::get_if<event::HostCallRequest>(&g.host().outgoing[0]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "tiles:open");
  EXPECT_EQ(request->payload, "{}");
  // Undeclared: a number all the same, answered as a failed host call.
  EXPECT_EQ(g.call(1034, 3, 1037, 2), 2);
  ASSERT_EQ(g.host().queued_events.size(), 1u);
  const QueuedEvent& answer = g.host().queued_events.front();
  EXPECT_EQ(answer.kind, 1);
  EXPECT_EQ(answer.id, 2);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(std::string(answer.payload.begin(), answer.payload.end()), "this vesk didn't declare x:y");
  EXPECT_FALSE(g.host().pending_requests.contains(2));
  EXPECT_EQ(g.call(1024, 10, 5000000, 2), -1);  // an unreadable payload
}

TEST(RequestImports, SixtyFourOpenRequestsOfAKind) {
  Fixture setup{.granted = {VeskCapability::Ai, VeskCapability::HostCall}, .host_calls = {"a:b"}};
  Guest ai = boot(guest_of("ai", 2, true, "a:b"), setup);
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(ai.call(1024, 3), i);
  EXPECT_EQ(ai.call(1024, 3), -1);  // the 65th while 64 are open
  EXPECT_EQ(ai.host().outgoing.size(), 64u);
  EXPECT_TRUE(close_request(ai.host(), 7, request_ai));
  EXPECT_EQ(ai.call(1024, 3), 65);
  // Without the capability nothing is opened.
  Fixture none;
  EXPECT_EQ(boot(guest_of("ai", 2, true, "a:b"), none).call(1024, 3), -1);
}

TEST(RequestImports, NotifyOncePerTenSeconds) {
  Fixture setup{.granted = {VeskCapability::Notify, VeskCapability::SetEmbed}};
  Guest notify = boot(guest_of("notify", 2, false, "hi"), setup);
  auto count = [](Guest& g, size_t kind) {
    size_t n = 0;
    for (auto& e : std::exchange(g.host().outgoing, {})) n += e.index() == kind;
    return n;
  };
  const size_t notify_tag = VeskEvent(event::Notify{}).index();
  notify.call(1024, 2);
  notify.call(1024, 2);
  EXPECT_EQ(count(notify, notify_tag), 1u);
  setup.clock->advance_for_tests(9000);
  notify.call(1024, 2);
  EXPECT_EQ(count(notify, notify_tag), 0u);
  setup.clock->advance_for_tests(2000);  // eleven seconds after the first
  notify.call(1024, 2);
  EXPECT_EQ(count(notify, notify_tag), 1u);

  Guest embed = boot(guest_of("set_embed", 2, false, "e"), setup);
  for (int i = 0; i < 5; ++i) embed.call(1024, 1);
  EXPECT_EQ(count(embed, VeskEvent(event::SetEmbed{}).index()), 4u);  // bursts of four
}

TEST(RequestImports, RealtimeSubscriptions) {
  Fixture setup{.granted = {VeskCapability::Realtime}, .realtime = true};
  Guest g = boot(guest_of("realtime_subscribe", 2, true, "roomalpha"), setup);
  EXPECT_EQ(g.call(1024, 4), 1);
  EXPECT_EQ(g.call(1024, 4), 1);  // the same topic, the same number
  EXPECT_TRUE(setup.services->sent.empty());  // not connected yet
  g.host().realtime_connected = true;
  EXPECT_EQ(g.call(1028, 5), 2);
  ASSERT_EQ(setup.services->sent.size(), 1u);
  auto* subscribe = std::get_if<RoomSubscribe>(&setup.services->sent[0]);
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(subscribe->topics, (std::vector<std::string>{"room", "alpha"}));
  // Without a link (no room given) the import refuses.
  Fixture unlinked{.granted = {VeskCapability::Realtime}};
  EXPECT_EQ(boot(guest_of("realtime_subscribe", 2, true, "room"), unlinked).call(1024, 4), -1);
}

TEST(SmallImports, ClockAndRandomness) {
  Fixture setup{.granted = {VeskCapability::Randomness, VeskCapability::Wallclock}};
  Guest random = boot(guest_of("random", 0, true), setup);
  for (int i = 0; i < 200; ++i) {
    double r = random.call();
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 1);
    ASSERT_EQ(r, std::ldexp(std::trunc(std::ldexp(r, 53)), -53));  // a multiple of 2^-53
  }
  Fixture none;
  EXPECT_EQ(boot(guest_of("random", 0, true), none).call(), 0.5);
  EXPECT_EQ(boot(guest_of("now_ms", 0, true), none).call(), 0);
  Guest now = boot(guest_of("now_ms", 0, true), setup);
  now.host().started_at = setup.clock->monotonic_ms();
  setup.clock->advance_for_tests(1500);
  EXPECT_GE(now.call(), 1500);
  EXPECT_LT(now.call(), 2500);
  EXPECT_EQ(boot(guest_of("play_tone", 4, false), none).call(440, 1, 1, 1), 0);
}

// A host service that throws passes through the guest call as the C++
// exception it is: the instance, not the engine, decides what it means.
TEST(StorageImports, AThrowingServiceReachesTheCaller) {
  struct Throwing final : VeskServices {
    void send(ServiceMessage, const InboundFeeds&) override { throw std::runtime_error("disk gone"); }
  };
  Fixture setup{.granted = kv_granted, .services = nullptr};
  auto services = std::make_shared<Throwing>();
  auto module = compile_cached(EngineKind::Main, std::nullopt, wat(guest_of("kv_set", 4, false, "kv")));
  auto bound = bind_exports(EngineKind::Main, *module);
  ASSERT_TRUE(bound);
  CallLimits limits = derive_call_limits(std::nullopt, EngineKind::Main);
  auto host = new_host_state(HostStateInputs{.granted = kv_granted,
                                             .clock = setup.clock,
                                             .memory_bytes = limits.memory_bytes,
                                             .kv = kv_store_open(StorageScope::Install, services, InboundFeeds{})});
  auto vm = create_guest(std::make_shared<const BoundExports>(std::move(*bound)), std::move(host), limits);
  ASSERT_TRUE(vm);
  const double args[4] = {1024, 1, 1025, 1};
  EXPECT_THROW((void)call_guest(*vm, VeskExport::OaPointer, args), std::runtime_error);
}

}  // namespace
}  // namespace vesk
