// A guest written in C, built here by the system clang for wasm32 and made
// a component by the npm tools against its world, called from this host
// both ways: strings, records, lists, variants, flags, tuples, and a host
// resource the guest constructs, borrows and returns.
#include <gtest/gtest.h>

#include "component_text.hpp"
#include "wasm/component.hpp"

namespace wc = wasm::component;
namespace ty = wasm::component::types;
using wc::Val;

namespace {

// Returns the component's bytes, or nullopt with the reason in why, which the test turns into a
// skip. A missing tool just skips, while a tool that runs and fails is also recorded as a test
// failure by the EXPECT_EQ on its exit code.
std::optional<std::vector<uint8_t>> build_guest(std::string& why) {
  if (!component_test::assembler_available()) {
    why = component_test::assembler_missing();
    return std::nullopt;
  }
  if (std::system("command -v clang >/dev/null 2>&1") != 0) {
    why = "clang is not installed";
    return std::nullopt;
  }
  testkit::TempDir dir;
  std::filesystem::path src = std::filesystem::path(TOLVANE_GUEST_DIR);
  // Without a C library there is no _start to enter through, hence --no-entry. The export keeps
  // the linker's __heap_base symbol visible in the finished module.
  auto cc = testkit::run({"clang", "--target=wasm32", "-O2", "-nostdlib", "-Wl,--no-entry", "-Wl,--export=__heap_base",
                          "-o", (dir / "core.wasm").string(), (src / "guest.c").string()});
  EXPECT_EQ(cc.exit_code, 0) << cc.err;
  auto made = testkit::run({"node", (component_test::npm_tools() / "componentize.mjs").string(), (dir / "core.wasm").string(),
                            (src / "guest.wit").string(), "guest", (dir / "guest.wasm").string()});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  if (cc.exit_code != 0 || made.exit_code != 0) {
    why = "the guest could not be built";
    return std::nullopt;
  }
  std::string bytes = testkit::read_file(dir / "guest.wasm");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Host side of the counter resource. A counter's rep is its index in values, and entries are not
// removed, so an index handed out earlier keeps naming the same counter.
struct Counters {
  std::vector<uint32_t> values;
  std::vector<uint32_t> destroyed;
};

TEST(ComponentGuest, CBuiltGuestCalledBothWays) {
  std::string why;
  auto bytes = build_guest(why);
  if (!bytes) GTEST_SKIP() << why;

  wasm::Engine engine{wasm::Config{.canonicalize_nans = true, .fuel = true, .epoch = true}};
  auto component = wc::Component::compile(engine, *bytes);
  ASSERT_TRUE(component) << component.error().message;

  Counters counters;
  std::vector<std::string> logged;
  // One shared ResourceType goes to define_resource and to the own and borrow types below, so that
  // they name the same resource.
  auto counter = std::make_shared<wc::ResourceType>();
  counter->name = "counter";
  counter->host_destructor = [&](uint32_t rep) { counters.destroyed.push_back(rep); };

  wc::Linker linker(engine);
  ASSERT_TRUE(linker.instance("test:demo/types@0.1.0"));  // types only
  auto host = linker.instance("test:demo/host@0.1.0");
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->define_resource("counter", counter));
  // A nullopt answer from the lambda means the call succeeded without a result, matching the
  // nullopt in the signature; a trap would come back as std::unexpected.
  ASSERT_TRUE(host->define_func("log", {{ty::string()}, std::nullopt, false},
                                [&](wasm::Store&, std::span<const Val> args) -> std::expected<std::optional<Val>, wasm::Trap> {
                                  logged.push_back(args[0].text);
                                  return std::nullopt;
                                }));
  ASSERT_TRUE(host->define_func("[constructor]counter", {{ty::u32()}, ty::own(counter), false},
                                [&](wasm::Store&, std::span<const Val> args) -> std::expected<std::optional<Val>, wasm::Trap> {
                                  counters.values.push_back(static_cast<uint32_t>(args[0].bits));
                                  return Val::own(static_cast<uint32_t>(counters.values.size() - 1));
                                }));
  ASSERT_TRUE(host->define_func("[method]counter.bump", {{ty::borrow(counter)}, ty::u32(), false},
                                [&](wasm::Store&, std::span<const Val> args) -> std::expected<std::optional<Val>, wasm::Trap> {
                                  // The bits are the rep the constructor chose, so they index
                                  // values directly. A counter made with 100 answers 101 on its
                                  // first bump.
                                  return Val::u32(++counters.values.at(args[0].bits));
                                }));
  auto pre = linker.instantiate_pre(*component);
  ASSERT_TRUE(pre) << pre.error().message;
  wasm::Store store(engine);
  ASSERT_TRUE(store.set_fuel(10'000'000));
  store.set_epoch_deadline(1000);
  auto instance = pre->instantiate(store);
  ASSERT_TRUE(instance) << instance.error().message;

  // Uses EXPECT because ASSERT would return without a value from a lambda that has to return one.
  // nullopt stands both for a failed call and for a function that has no result.
  auto call = [&](const char* name, std::vector<Val> args) -> std::optional<Val> {
    auto f = instance->func(name);
    EXPECT_TRUE(f) << name;
    if (!f) return std::nullopt;
    auto r = f->call(store, args);
    EXPECT_TRUE(r) << name << ": " << r.error().message;
    return r ? *r : std::nullopt;
  };

  EXPECT_EQ(call("shout", {Val::string("quiet words")})->text, "QUIET WORDS");
  EXPECT_EQ(logged, std::vector<std::string>{"QUIET WORDS"});

  auto point = [](int32_t x, int32_t y) { return Val::record({Val::s32(x), Val::s32(y)}); };
  // x is 1 + 30 - 5 = 26 and y is 2 - 40 + 5 = -33.
  EXPECT_EQ(*call("sum-points", {Val::list({point(1, 2), point(30, -40), point(-5, 5)})}), point(26, -33));

  // A variant value is a case index and, where the case has one, a payload. Case 1 carries a
  // record and answers 6 * 7 = 42; case 2 carries nothing and answers 0.
  EXPECT_EQ(call("area", {Val::variant(0, Val::u32(10))})->bits, 300u);
  EXPECT_EQ(call("area", {Val::variant(1, point(6, 7))})->bits, 42u);
  EXPECT_EQ(call("area", {Val::variant(2)})->bits, 0u);

  // Bit i stands for the i-th of the names read, write, exec: 0b101 is read and exec, and the
  // answer is write alone, with no bit set beyond the three names.
  EXPECT_EQ(call("flip", {Val::flags(0b101)})->bits, 0b010u);

  auto pair = call("pair", {Val::u8(41), Val::string("tuple")});
  EXPECT_EQ(*pair, Val::tuple({Val::string("tuple"), Val::u8(42)}));

  // The guest constructs a host resource and hands it over ...
  auto made = call("make-counter", {Val::u32(100)});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->kind, wc::TypeKind::Own);
  // ... and borrows it back for a call, dropping its borrow at the end:
  // no destructor runs for a borrow.
  EXPECT_EQ(call("count-with", {Val::borrow(static_cast<uint32_t>(made->bits)), Val::u32(5)})->bits, 105u);
  EXPECT_TRUE(counters.destroyed.empty());

  // The export's declared types checked against the host's descriptions.
  auto flip = instance->func("flip");
  ASSERT_TRUE(flip);
  // check answers with a mismatch or with nothing, so false is the good outcome. In the mismatch
  // text below, "expected" is the host's description with two names and "found" is the export's
  // three.
  EXPECT_FALSE(flip->check({{ty::flags({"read", "write", "exec"})}, ty::flags({"read", "write", "exec"}), false}));
  auto mismatch = flip->check({{ty::flags({"read", "write"})}, ty::flags({"read", "write", "exec"}), false});
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->text(), "type mismatch with parameters\nexpected flags type with 2 names, found 3 names");
}

}  // namespace
