// The WASI host with real programs: C built by the system clang for the
// first WASI interface and made a component with the adapter the npm tools
// ship (by the build; without clang or the tools the program tests skip),
// run with their output captured, input given, deadlines honoured; and the
// capture and input streams on their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <testkit/testkit.hpp>

#include "wasm/blocking.hpp"
#include "wasm/component.hpp"
#include "wasm/component_resource_table.hpp"
#include "wasm/wasi.hpp"
#include "wasi_guest.hpp"

namespace wc = wasm::component;
namespace wasi = wasm::wasi;
using namespace std::chrono_literals;

namespace {

// Exercises the WASI host from four sides: its capture and input streams alone, a command program
// run through a shared fixture, a reactor whose exported function takes values, and small
// components assembled on the spot for linking and random bytes. The fixture compiles and links
// the program once; each run then gets its own store, context and capture, and hands back the
// status or trap, the printed text, and the store still alive. Runs that would not end by
// themselves are stopped by a call deadline, a cancel from another thread, or epoch ticks.
std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// ---------------------------------------------------------------- capture

TEST(WasiCapture, KeepsUpToTheCapAndDropsAWholeWritePastIt) {
  wasi::OutputCapture capture;
  // Exactly the cap still fits; it takes one byte more to overflow.
  std::vector<uint8_t> full(wasi::OutputCapture::cap, 'a');
  capture.capture(false, full);
  EXPECT_FALSE(capture.overflowed());
  capture.capture(false, {});  // an empty write never overflows
  EXPECT_FALSE(capture.overflowed());
  // This single byte goes to the other stream, yet it overflows, since the cap covers both
  // together.
  capture.capture(true, bytes("b"));
  EXPECT_TRUE(capture.overflowed());
  // take hands out the bytes but leaves the overflow mark standing. If it cleared the mark, the
  // write of "c" below would be kept.
  auto out = capture.take();
  EXPECT_EQ(out.out.size(), wasi::OutputCapture::cap);
  EXPECT_TRUE(out.err.empty());
  // Once overflowed, even a write that would fit is dropped.
  capture.capture(true, bytes("c"));
  EXPECT_TRUE(capture.take().err.empty());
  capture.reset();
  EXPECT_FALSE(capture.overflowed());
}

TEST(WasiCapture, SecondStreamCountsAgainstTheSameCap) {
  wasi::OutputCapture capture;
  capture.capture(false, std::vector<uint8_t>(600'000, 'o'));
  // One write of 600,000 bytes fits, two make 1,200,000 and do not. The second is dropped whole
  // rather than cut to the room left, so stderr ends up empty and stdout keeps its 600,000.
  capture.capture(true, std::vector<uint8_t>(600'000, 'e'));
  EXPECT_TRUE(capture.overflowed());
  capture.capture(true, bytes("late"));
  EXPECT_EQ(capture.take_stderr().size(), 0u);
  EXPECT_EQ(capture.take().out.size(), 600'000u);
}

TEST(WasiCapture, WriterGrantsItsWindowAndNeverFails) {
  auto capture = std::make_shared<wasi::OutputCapture>();
  wasi::CaptureWriter err(capture, true);
  EXPECT_EQ(err.check_write().value(), 65'536u);
  // The write is larger than the granted window and than the cap, and still succeeds. Overflow
  // shows on the capture alone; the writer keeps granting the same window, so a guest printing too
  // much runs on undisturbed.
  EXPECT_TRUE(err.write(std::vector<uint8_t>(wasi::OutputCapture::cap + 1, 'x')).has_value());
  EXPECT_TRUE(err.flush().has_value());
  EXPECT_TRUE(capture->overflowed());
  EXPECT_EQ(err.check_write().value(), 65'536u);
}

TEST(WasiInput, PipeTellsItsWatchersAndEndsWhenClosed) {
  wasi::PipeInput pipe;
  EXPECT_FALSE(pipe.ready());
  int woken = 0;
  const wasi::Waker waker = [&] { ++woken; };
  // The pipe knows a watcher by the address of its waker, so unwatch must get the same pointer,
  // and the waker has to live until then.
  pipe.watch(&waker);
  pipe.push(bytes("abc"));
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(pipe.ready());
  // Closing wakes the watchers as well as a push does; otherwise a reader waiting on an input that
  // ends without further bytes would sleep on.
  pipe.close();
  EXPECT_EQ(woken, 2);
  pipe.unwatch(&waker);
  pipe.push(bytes("ignored once closed"));
  EXPECT_EQ(woken, 2);
  // What was pushed before the close stays readable: "abc" comes out as two bytes, then the one
  // left although ten were asked for. Only the read after that reports the end, as an error marked
  // closed.
  EXPECT_EQ(text(pipe.read(2).value()), "ab");
  EXPECT_EQ(text(pipe.read(10).value()), "c");
  auto end = pipe.read(10);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().closed);
}

// ---------------------------------------------------------------- programs

struct Outcome {
  // The exit status of a run that ended, or the trap that stopped it.
  std::expected<uint8_t, wasm::Trap> status;
  std::string out, err;
  // Kept so that the context, and its share of the input stream, outlives the store when a test
  // drops the store and counts references.
  std::shared_ptr<wasi::WasiCtx> ctx;
  std::shared_ptr<wasm::Store> store;  // kept, with the records of the guest's handles
};

// The bounds a run's call gets (see wasm/blocking.hpp).
struct Bounds {
  std::shared_ptr<wasm::CallCancel> cancel;
  // A default Bounds has neither a cancel nor a deadline, so a guest that blocks then waits until
  // its input or timer comes.
  wasm::CallDeadline deadline;
};

// Shares one engine and one linked program among the tests. The pointers are static because gtest
// builds a new fixture object for each test, and pre_ doubles as the mark that the suite's set-up
// went through.
class WasiProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new wasm::Engine(wasm::Config{.canonicalize_nans = true, .fuel = true, .epoch = true});
    auto built = wasi_guest::program();
    // An absent program is no failure here: the reason is kept, pre_ stays null, and SetUp skips
    // each test with that text.
    if (!built) {
      why_ = built.error();
      return;
    }
    auto c = wc::Component::compile(*engine_, *built);
    ASSERT_TRUE(c) << c.error().message;
    wc::Linker linker(*engine_);
    auto linked = wasi::add_to_linker(linker);
    ASSERT_TRUE(linked) << linked.error().message;
    auto pre = linker.instantiate_pre(*c);
    ASSERT_TRUE(pre) << pre.error().message;
    // Stored only after compiling and linking have both succeeded, so a non-null pre_ means that
    // the component is there too.
    component_ = new wc::Component(std::move(*c));
    pre_ = new wc::InstancePre(std::move(*pre));
  }
  static void TearDownTestSuite() {
    // Released in the reverse of the order they were made. Deleting null does nothing, which
    // covers a suite whose program was absent.
    delete pre_;
    delete component_;
    delete engine_;
  }
  void SetUp() override {
    if (!pre_) GTEST_SKIP() << why_;
  }

  // Runs the program's `run` with `args` (the program's name first).
  Outcome run(std::vector<std::string> args, wasi::WasiConfig config = {}, uint64_t epoch_ticks = 0,
              Bounds bounds = {}) {
    auto capture = std::make_shared<wasi::OutputCapture>();
    config.args = std::move(args);
    // The guest picks its action from argv[1], so the name has to come first: {"exit", "3"}
    // arrives as program, exit, 3. Arguments already in the config are replaced.
    config.args.insert(config.args.begin(), "program");
    // Both writers feed one capture, so stdout and stderr count against one cap. Streams a caller
    // put into the config for these two are overwritten; stdin is left as given.
    config.stdout_stream = std::make_shared<wasi::CaptureWriter>(capture, false);
    config.stderr_stream = std::make_shared<wasi::CaptureWriter>(capture, true);
    // On the heap and shared, because the outcome carries the store out of this function for tests
    // that look at its resource table.
    auto kept = std::make_shared<wasm::Store>(*engine_);
    wasm::Store& store = *kept;
    EXPECT_TRUE(store.set_fuel(2'000'000'000));
    // Ticks come from a thread that calls increment_epoch; the endless loop test is the one that
    // starts such a thread and passes a count here.
    if (epoch_ticks) store.set_epoch_deadline(epoch_ticks);
    wasm::set_call_bounds(store, bounds.cancel, bounds.deadline);
    auto ctx = std::make_shared<wasi::WasiCtx>(std::move(config));
    // The linker was given no accessor, so the context itself has to be the store's host data, and
    // it must be in place before the guest is instantiated.
    store.set_host_data(ctx);
    auto instance = pre_->instantiate(store);
    EXPECT_TRUE(instance) << instance.error().message;
    if (!instance) return {std::unexpected(wasm::Trap::host_error("not instantiated")), {}, {}, ctx, kept};
    auto entry = instance->instance("wasi:cli/run@0.2.12");
    EXPECT_TRUE(entry) << entry.error();
    auto fn = entry->func("run");
    EXPECT_TRUE(fn) << fn.error();
    auto result = fn->call(store, {});
    // The status is worked out from the call's result together with the context. Exit code 3 comes
    // out as status 3, while a call stopped at its deadline comes out as the interrupt trap.
    Outcome r{wasi::run_status(result, *ctx), {}, {}, ctx, kept};
    // Taken whether or not the call trapped, so a stopped run still shows what had reached the
    // host by then.
    auto output = capture->take();
    r.out = text(output.out);
    r.err = text(output.err);
    return r;
  }

  static inline wasm::Engine* engine_ = nullptr;
  static inline wc::Component* component_ = nullptr;
  static inline wc::InstancePre* pre_ = nullptr;
  static inline std::string why_;
};

TEST_F(WasiProgram, PrintsToStdoutAndStderr) {
  auto r = run({"hello"});
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(*r.status, 0);
  EXPECT_EQ(r.out, "hello from the guest\n");
  EXPECT_EQ(r.err, "and a word on stderr\n");
}

TEST_F(WasiProgram, ListsItsArgumentsAndEnvironment) {
  wasi::WasiConfig config;
  // The guest gets each variable as one joined string, so an empty value keeps its equals sign and
  // a name containing one prints as WITH=EQUALS=x, unaltered.
  config.env = {{"HOME", "/home/guest"}, {"EMPTY", ""}, {"WITH=EQUALS", "x"}};
  auto r = run({"args", "two words", "ünïcode"}, std::move(config));
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(r.out,
            "arg 0=program\narg 1=args\narg 2=two words\narg 3=ünïcode\n"
            "env HOME=/home/guest\nenv EMPTY=\nenv WITH=EQUALS=x\n");
}

TEST_F(WasiProgram, ReadsItsWholeStdin) {
  std::string input;
  // These lines add up to 208,890 bytes: 120,000 for the fixed parts and 88,890 digits. That is
  // far beyond the guest's 4096-byte buffer and more than three write windows of 65,536, so input
  // and output both need many rounds.
  for (int i = 0; i < 20'000; ++i) input += "line " + std::to_string(i) + "\n";
  wasi::WasiConfig config;
  config.stdin_stream = std::make_shared<wasi::MemoryInput>(bytes(input));
  auto r = run({"cat"}, std::move(config));
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, std::to_string(input.size()) + " bytes\n");

  // With no stdin configured the guest meets the end of input at once instead of blocking.
  auto empty = run({"cat"});
  ASSERT_TRUE(empty.status);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "0 bytes\n");
}

TEST_F(WasiProgram, ReadsBothClocks) {
  // Cut down to whole seconds, as the guest prints them, so a run within the same second still
  // compares as equal. The upper bound leaves a minute for a slow run.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto r = run({"clocks"});
  ASSERT_TRUE(r.status) << r.status.error().message;
  long long wall = 0, slept = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "wall %lld\nslept %lld", &wall, &slept), 2) << r.out;
  EXPECT_GE(wall, before.count());
  EXPECT_LE(wall, before.count() + 60);
  EXPECT_GE(slept, 20);  // the monotonic clock moved across a 20 ms sleep
}

TEST_F(WasiProgram, DrawsRandomBytes) {
  auto r = run({"random"});
  ASSERT_TRUE(r.status) << r.status.error().message;
  // Each line is 32 bytes as 64 hex digits plus a newline, 65 characters, so the second draw
  // starts at position 65.
  ASSERT_EQ(r.out.size(), 2u * 65u) << r.out;
  std::string a = r.out.substr(0, 64), b = r.out.substr(65, 64);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(64, '0'));
  EXPECT_EQ(run({"random"}).out.find(a), std::string::npos);  // another run draws others
}

TEST_F(WasiProgram, ExitCodesBecomeTheStatus) {
  struct Case {
    const char* code;
    uint8_t status;
  };
  // 3 and 255 leave through exit-with-code and keep their value. 0 and 300 go through the C
  // library's exit, which passes on just success or failure, so 300 arrives as 1.
  for (const Case& c : {Case{"0", 0}, Case{"3", 3}, Case{"255", 255}, Case{"300", 1}}) {
    auto r = run({"exit", c.code});
    ASSERT_TRUE(r.status) << c.code << ": " << r.status.error().message;
    EXPECT_EQ(*r.status, c.status) << c.code;
    EXPECT_EQ(r.out, std::string("leaving with ") + c.code + "\n");
  }
  // The unknown request ends with main's own 64, through the C library's exit.
  auto r = run({"nothing-known"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(*r.status, 1);
}

TEST_F(WasiProgram, StdinThatNeverEndsStopsAtTheDeadline) {
  // The pipe is never closed. The guest's fread wants 4096 bytes, gets these 17 and blocks for
  // more, which is the wait the deadline has to end.
  auto pipe = std::make_shared<wasi::PipeInput>();
  pipe->push(bytes("some input first\n"));
  wasi::WasiConfig config;
  config.stdin_stream = pipe;
  // A point in time rather than a span, fixed before the run, so instantiating the program uses up
  // part of the 200 ms.
  auto deadline = wasi::Clock::now() + 200ms;
  auto r = run({"cat"}, std::move(config), 0, {nullptr, deadline});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().code, wasm::TrapCode::interrupt);
  // Guards against a stop that comes too early.
  EXPECT_GE(wasi::Clock::now(), deadline);
  EXPECT_EQ(r.out, "");  // still in the C library's buffer when stopped
}

TEST_F(WasiProgram, SleepStopsAtTheDeadline) {
  // The guest asks for 60 seconds. Stopping after 100 ms shows that a wait on a timer heeds the
  // deadline just as a blocked read does, and the text after the sleep is not printed.
  auto r = run({"sleep"}, {}, 0, {nullptr, wasi::Clock::now() + 100ms});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().code, wasm::TrapCode::interrupt);
  EXPECT_EQ(r.out, "");
}

TEST_F(WasiProgram, DeadlineAlreadyPassedStillLetsReadyOperationsFinish) {
  wasi::WasiConfig config;
  config.stdin_stream = std::make_shared<wasi::MemoryInput>(bytes("ready at once\n"));
  // The deadline lies a second in the past before the guest starts. It cuts off operations that
  // would have to wait; input held in memory is ready at each read, so the program runs to its
  // end.
  auto r = run({"cat"}, std::move(config), 0, {nullptr, wasi::Clock::now() - 1s});
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(r.out, "ready at once\n");
}

TEST_F(WasiProgram, EndlessLoopStopsAtTheEpochDeadline) {
  std::atomic<bool> stop{false};
  // The spinning guest makes no host call where a wait could be cut short, so it is stopped
  // through the engine's epoch. Ten ticks at least 10 ms apart end it after roughly 100 ms.
  std::thread ticker([&] {
    while (!stop) {
      std::this_thread::sleep_for(10ms);
      engine_->increment_epoch();
    }
  });
  auto r = run({"spin"}, {}, 10);
  // The thread is stopped and joined before the first ASSERT, which may return from the test:
  // destroying a thread that is still joinable would terminate the process.
  stop = true;
  ticker.join();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().code, wasm::TrapCode::interrupt);
}

TEST_F(WasiProgram, CancelledCallStopsABlockedRead) {
  wasi::WasiConfig config;
  // Empty and never closed, so the guest's first read blocks with no deadline set, and the cancel
  // from the other thread is what ends it.
  config.stdin_stream = std::make_shared<wasi::PipeInput>();
  auto cancel = std::make_shared<wasm::CallCancel>();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel->cancel();
  });
  auto r = run({"cat"}, std::move(config), 0, {cancel, std::nullopt});
  canceller.join();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().code, wasm::TrapCode::interrupt);
}

// Input that counts how often it is asked whether it is ready.
class CountingInput final : public wasi::InputStream {
 public:
  std::expected<std::vector<uint8_t>, wasi::StreamError> read(uint64_t max) override { return pipe.read(max); }
  bool ready() override {
    // Only this question is counted. Reads and watching pass straight to the pipe, and the feeder
    // thread pushes into the pipe directly, so the count reflects the host's asking alone.
    ++asked;
    return pipe.ready();
  }
  void watch(const wasi::Waker* w) override { pipe.watch(w); }
  void unwatch(const wasi::Waker* w) override { pipe.unwatch(w); }
  wasi::PipeInput pipe;
  std::atomic<int> asked{0};
};

// A poll over two streams sleeps until one tells it something came: the
// streams are asked a few times around the wake, never again and again
// while nothing is there (a re-look every few milliseconds would ask them
// dozens of times over the wait).
TEST_F(WasiProgram, PollOverTwoStreamsSleepsUntilInputComes) {
  auto input = std::make_shared<CountingInput>();
  wasi::WasiConfig config;
  config.stdin_stream = input;
  // The run has no deadline, so this push is what ends the poll. The close after it wakes the
  // watchers a second time.
  std::thread feeder([&] {
    std::this_thread::sleep_for(200ms);
    input->pipe.push(bytes("late\n"));
    input->pipe.close();
  });
  auto r = run({"poll"}, std::move(config));
  feeder.join();
  ASSERT_TRUE(r.status) << r.status.error().message;
  // Both poll entries name descriptor 0, so one push makes both ready and poll answers 2; "late"
  // with its newline is 5 bytes.
  EXPECT_EQ(r.out, "poll 2 read 5\n");
  // The comparison figure is 200 ms over 2 ms, 100 looks, each asking for both pollables. The
  // bound of 40 lies well below that and leaves room for the questions around the wake.
  EXPECT_LT(input->asked.load(), 40);  // about 200 with a re-look every 2 ms
}

TEST_F(WasiProgram, HandlesLiveInTheirStoresTable) {
  auto input_a = std::make_shared<wasi::MemoryInput>(bytes("a"));
  auto input_b = std::make_shared<wasi::MemoryInput>(bytes("b"));
  wasi::WasiConfig config_a, config_b;
  config_a.stdin_stream = input_a;
  config_b.stdin_stream = input_b;
  // The config is moved all the way into the context, so config_a holds no reference of its own
  // and does not disturb the counts below.
  auto a = run({"cat"}, std::move(config_a));
  auto b = run({"cat"}, std::move(config_b));
  ASSERT_TRUE(a.status);
  ASSERT_TRUE(b.status);
  EXPECT_EQ(a.out, "a");
  EXPECT_EQ(b.out, "b");
  // The adapter keeps its stream handles: each store holds their records.
  const size_t held = wc::resource_table(*a.store).size();
  EXPECT_GT(held, 0u);
  // Both stores ran the same program in the same way, so they hold equally many records; a table
  // shared between them would show up when one store goes.
  EXPECT_EQ(wc::resource_table(*b.store).size(), held);
  EXPECT_GT(input_a.use_count(), 2);  // ours, the context's, and a handle's record
  // One store ending takes its records, and only its own, with it.
  a.store.reset();
  // The two left are the test's own pointer and the one in the context, which a.ctx keeps alive
  // past the store.
  EXPECT_EQ(input_a.use_count(), 2);
  EXPECT_EQ(wc::resource_table(*b.store).size(), held);
  EXPECT_GT(input_b.use_count(), 2);
  b.store.reset();
  EXPECT_EQ(input_b.use_count(), 2);
}

// A reactor exporting a `run` of its own: the inputs come as values, the
// status comes back with what it printed.
TEST(WasiReactor, RunReturnsItsStatusWithItsOutput) {
  auto built = wasi_guest::reactor();
  if (!built) GTEST_SKIP() << built.error();
  namespace ty = wc::types;
  using wc::Val;
  wasm::Engine engine(wasm::Config{.canonicalize_nans = true, .fuel = true, .epoch = true});
  auto c = wc::Component::compile(engine, *built);
  ASSERT_TRUE(c) << c.error().message;
  // The embedder's own host state holds the context; the accessor finds it.
  struct HostState {
    explicit HostState(wasi::WasiConfig config) : wasi(std::move(config)) {}
    // Placed ahead of the context, so the context does not sit at the start of the host state and
    // the accessor has to name the right member.
    int other = 7;
    wasi::WasiCtx wasi;
  };
  wc::Linker linker(engine);
  // With an accessor the store's host data may be a type of the embedder's own, and it must then
  // hold exactly that type, as set further down.
  ASSERT_TRUE(wasi::add_to_linker(linker, [](wasm::Store& s) -> wasi::WasiCtx& { return s.host_data<HostState>()->wasi; }));
  auto pre = linker.instantiate_pre(*c);
  ASSERT_TRUE(pre) << pre.error().message;

  auto capture = std::make_shared<wasi::OutputCapture>();
  wasi::WasiConfig config;  // the program's inputs go to `run`, not through WASI
  config.stdout_stream = std::make_shared<wasi::CaptureWriter>(capture, false);
  config.stderr_stream = std::make_shared<wasi::CaptureWriter>(capture, true);
  wasm::Store store(engine);
  ASSERT_TRUE(store.set_fuel(2'000'000'000));
  store.set_host_data(std::make_shared<HostState>(std::move(config)));
  auto instance = pre->instantiate(store);
  ASSERT_TRUE(instance) << instance.error().message;
  auto index = c->export_index(nullptr, "run");
  ASSERT_TRUE(index) << index.error();
  // Each list or string reaches the guest as a pointer and a length, so these four parameters
  // match the eight of the C function, in the same order.
  auto typed = c->typed_func(*index, {{ty::list(ty::string()), ty::list(ty::tuple({ty::string(), ty::string()})),
                                       ty::list(ty::u8()), ty::string()},
                                      ty::u8()});
  ASSERT_TRUE(typed) << typed.error();
  auto run = instance->func(*typed);
  ASSERT_TRUE(run) << run.error();
  std::vector<Val> input;
  for (char ch : std::string("piped in\n")) input.push_back(Val::u8(static_cast<uint8_t>(ch)));
  auto result = run->call(store, {Val::list({Val::string("prog"), Val::string("-v")}),
                                  Val::list({Val::tuple({Val::string("LANG"), Val::string("C")})}),
                                  Val::list(std::move(input)), Val::string("/work")});
  ASSERT_TRUE(result) << result.error().message;
  // Two layers: the line above checks that the call did not trap, this one that it returned a
  // value.
  ASSERT_TRUE(*result);
  // The guest answers 40 plus its argument count, and it was given two.
  EXPECT_EQ((*result)->bits, 42u);
  auto output = capture->take();
  EXPECT_EQ(text(output.out), "run in /work\narg prog\narg -v\nenv LANG=C\npiped in\n");
  EXPECT_EQ(text(output.err), "2 arguments\n");
}

// ---------------------------------------------------------------- linking

TEST(WasiLink, InterfacesNotProvidedFailWithTheImportNamed) {
  if (!wasi_guest::assembler_available()) GTEST_SKIP() << wasi_guest::assembler_missing();
  wasm::Engine engine;
  wc::Linker linker(engine);
  ASSERT_TRUE(wasi::add_to_linker(linker));
  for (const char* name : {"wasi:http/outgoing-handler@0.2.12", "wasi:http/types@0.2.12",
                           "wasi:clocks/timezone@0.2.12"}) {
    auto bytes = wasi_guest::assemble(std::string("(component (import \"") + name +
                                      "\" (instance (export \"f\" (func)))))");
    ASSERT_FALSE(bytes.empty());
    // Compiling succeeds, since it knows nothing of what the host offers. The gap appears when the
    // linker resolves imports, before there is any store.
    auto c = wc::Component::compile(engine, bytes);
    ASSERT_TRUE(c) << c.error().message;
    auto pre = linker.instantiate_pre(*c);
    ASSERT_FALSE(pre) << name;
    EXPECT_EQ(pre.error().kind, wasm::Error::Kind::unlinkable);
    EXPECT_EQ(pre.error().message, std::string("missing import `") + name + "`");
  }
}

// A guest may ask for any count of random bytes; the host refuses counts
// it would have to hold all at once rather than run out of memory.
TEST(WasiRandom, HugeRequestsTrapInsteadOfExhaustingTheHost) {
  if (!wasi_guest::assembler_available()) GTEST_SKIP() << wasi_guest::assembler_missing();
  // The core module calls the host with 0 as the place for the result, where the lowered call
  // writes the list's address and, at 4, its length; run returns the word at 4. The stand-alone
  // realloc answers 1024 each time, enough for one small list in a one-page memory.
  auto bytes = wasi_guest::assemble(R"((component
    (import "wasi:random/random@0.2.12" (instance $r
      (export "get-random-bytes" (func (param "len" u64) (result (list u8))))))
    (alias export $r "get-random-bytes" (func $get))
    (core module $Libc
      (memory (export "mem") 1)
      (func (export "realloc") (param i32 i32 i32 i32) (result i32) (i32.const 1024)))
    (core instance $libc (instantiate $Libc))
    (core func $get_lowered (canon lower (func $get) (memory (core memory $libc "mem"))
                                                     (realloc (core func $libc "realloc"))))
    (core module $M
      (import "libc" "mem" (memory 1))
      (import "host" "get" (func $get (param i64 i32)))
      (func (export "run") (param i64) (result i32)
        (call $get (local.get 0) (i32.const 0))
        (i32.load offset=4 (i32.const 0))))
    (core instance $m (instantiate $M (with "libc" (instance $libc))
                                      (with "host" (instance (export "get" (func $get_lowered))))))
    (func (export "run") (param "len" u64) (result u32) (canon lift (core func $m "run")))))");
  ASSERT_FALSE(bytes.empty());
  wasm::Engine engine;
  auto c = wc::Component::compile(engine, bytes);
  ASSERT_TRUE(c) << c.error().message;
  wc::Linker linker(engine);
  ASSERT_TRUE(wasi::add_to_linker(linker));
  wasm::Store store(engine);
  store.set_host_data(std::make_shared<wasi::WasiCtx>(wasi::WasiConfig{}));
  auto instance = linker.instantiate(store, *c);
  ASSERT_TRUE(instance) << instance.error().message;
  auto run = instance->func("run");
  ASSERT_TRUE(run);
  auto small = run->call(store, {wc::Val::u64(16)});
  ASSERT_TRUE(small) << small.error().message;
  // The length read back from the guest's memory, so the list really arrived there: 16 bytes from
  // address 1024.
  EXPECT_EQ((*small)->bits, 16u);
  // 2 to the 40th is 1,099,511,627,776, the count the message repeats. The refusal is a trap in
  // the guest's call, so the host process carries on.
  auto huge = run->call(store, {wc::Val::u64(uint64_t{1} << 40)});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "request for 1099511627776 random bytes");
}

TEST(WasiLink, RegisteringTwiceIntoOneLinkerFails) {
  wasm::Engine engine;
  wc::Linker linker(engine);
  ASSERT_TRUE(wasi::add_to_linker(linker));
  // A second registration comes back as an error instead of quietly replacing the first
  // definitions.
  auto again = wasi::add_to_linker(linker);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("defined twice"), std::string::npos) << again.error().message;
}

}  // namespace
