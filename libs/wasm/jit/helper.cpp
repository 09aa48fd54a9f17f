// tolvane-jit: the native code generator in a process of its own. The
// engine starts it with a socket as standard input and output and asks it,
// one batch at a time, to compile functions of a module it sends (as the
// engine serialises modules, so the helper rebuilds exactly the engine's
// translation); it answers with the machine code as an object, which the
// engine links itself. If the generator ends this process on code it
// cannot lower, the engine loses that batch and nothing else.
//
// It trusts only its engine, but every size it reads is checked before
// anything is allocated, and a message cut short ends it quietly.
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "native_abi.hpp"
#include "native_wire.hpp"
#include "serialize.hpp"

namespace wasm::detail {
namespace {

constexpr int in = 0, out = 1;

// A module sent once and compiled in several batches, with its plain
// translation made for the first.
struct Held {
  uint64_t id;
  Config config;
  std::shared_ptr<ModuleData> module;
  std::unique_ptr<ModuleData> plain;
};
// Enough for the modules of one engine that are hot at the same time; the
// oldest goes first, and the engine sends it again when asked.
constexpr size_t max_held = 16;

bool same(const Config& a, const Config& b) {
  wire::Writer x, y;
  wire::write_config(x, a);
  wire::write_config(y, b);
  return x.out == y.out;
}

// Tests make the helper misbehave when a batch holds the function (by its
// index in the module; a copy of it does not count) that a variable
// names, or on every batch for "*":
// TOLVANE_WASM_JIT_TEST_ABORT aborts, as the code generator would on code
// it cannot lower; TOLVANE_WASM_JIT_TEST_SPIN never answers and keeps the
// processor busy, as a generator caught in a loop would, and
// TOLVANE_WASM_JIT_TEST_HANG never answers and waits, as one stuck on a
// lock would (both named "jit-hanging" first, so a test can tell the
// batch was taken); TOLVANE_WASM_JIT_TEST_NAP sleeps for 4 s before it
// compiles, as a helper a busy machine gives no time would.
bool marked(const char* variable, const ModuleData& module, const std::vector<uint8_t>& only) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return false;
  if (std::string_view(value) == "*") return true;
  char* end = nullptr;
  const unsigned long long index = std::strtoull(value, &end, 10);
  if (*end || index < module.imported_funcs) return false;
  const uint64_t defined = index - module.imported_funcs;
  return defined < only.size() && only[defined] == wanted_whole;
}

void misbehave_if_marked(const ModuleData& module, const std::vector<uint8_t>& only) {
  if (marked("TOLVANE_WASM_JIT_TEST_ABORT", module, only)) std::abort();
  if (marked("TOLVANE_WASM_JIT_TEST_SPIN", module, only)) {
    prctl(PR_SET_NAME, "jit-hanging");
    volatile uint64_t turns = 0;
    for (;;) turns = turns + 1;
  }
  if (marked("TOLVANE_WASM_JIT_TEST_HANG", module, only)) {
    prctl(PR_SET_NAME, "jit-hanging");
    for (;;) pause();
  }
  if (marked("TOLVANE_WASM_JIT_TEST_NAP", module, only)) std::this_thread::sleep_for(std::chrono::seconds(4));
}

// Tests keep the functions (by their indices in the module, separated by
// commas) that TOLVANE_WASM_JIT_TEST_REFUSE names out of every batch, as
// the code generator leaves out a function it does not take: they run in
// the interpreter, so calls between the tiers can be held to its results.
// True when it named any of the module's.
bool refuse_marked(const ModuleData& module, std::vector<uint8_t>& only) {
  const char* marked = std::getenv("TOLVANE_WASM_JIT_TEST_REFUSE");
  bool any = false;
  for (const char* at = marked; at && *at;) {
    char* end = nullptr;
    const unsigned long long index = std::strtoull(at, &end, 10);
    if (end == at) break;
    if (index >= module.imported_funcs && index - module.imported_funcs < only.size()) {
      only[index - module.imported_funcs] = 0;
      any = true;
    }
    at = *end == ',' ? end + 1 : end;
  }
  return any;
}

bool reply(wire::Kind kind, const wire::Writer& w) { return wire::send_message(out, kind, w.out); }

// An engine whose process ends (killed, or crashed) closes its end of the
// socket, but a helper in the middle of a batch would find out only once
// it answers, and a whole module takes minutes to compile. A thread that
// waits for the hang-up ends the helper then. The helper's parent's death
// signal would not do: it comes when the thread that started the helper
// ends, which a live engine's other threads would outlast.
void end_at_hang_up() {
  std::thread([] {
    pollfd watched{in, POLLRDHUP, 0};
    for (;;) {
      const int n = poll(&watched, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) _exit(0);
    }
  }).detach();
}

int serve() {
  end_at_hang_up();
  {
    wire::Writer hello;
    const char* why = tolvane_wasm_native_start();
    hello.u8(why ? 0 : 1);
    std::string key;
    if (!why) tolvane_wasm_native_key(key);
    hello.text(why ? std::string(why) : key);
    if (!reply(wire::Kind::hello, hello) || why) return why ? 1 : 0;
  }
  std::deque<Held> held;
  std::vector<uint8_t> body;
  for (;;) {
    wire::Kind kind{};
    if (!wire::receive_message(in, kind, body) || kind != wire::Kind::compile) return 0;
    wire::Reader r(body);
    const uint64_t id = r.u64();
    const Config config = read_config(r);
    const bool all = r.u8() != 0;
    const uint32_t count = r.u32();
    // Each index takes four bytes: a count past what is left is damage.
    if (r.failed || count > r.left() / 4) return 2;
    std::vector<uint32_t> wanted(count);
    for (uint32_t& f : wanted) f = r.u32();
    const uint32_t copy_count = r.u32();
    if (r.failed || copy_count > r.left() / 4) return 2;
    std::vector<uint32_t> copies(copy_count);
    for (uint32_t& f : copies) f = r.u32();
    auto module_body = r.bytes();
    if (r.failed || !r.at_end()) return 2;

    Held* entry = nullptr;
    for (Held& h : held)
      if (id != 0 && h.id == id && same(h.config, config)) entry = &h;
    if (!entry || !module_body.empty()) {
      if (module_body.empty()) {
        if (!reply(wire::Kind::need_module, wire::Writer{})) return 0;
        continue;
      }
      auto module = read_module_body(module_body);
      Held made{id, config, module ? std::move(*module) : nullptr, nullptr};
      if (made.module) made.plain = plain_translation(*made.module, config);
      if (id == 0) held.clear();
      std::erase_if(held, [&](const Held& h) { return h.id == id; });
      if (held.size() >= max_held) held.pop_front();
      held.push_back(std::move(made));
      entry = &held.back();
    }

    wire::Writer w;
    NativeImage image;
    std::string refused;
    if (!entry->module || !entry->plain) {
      refused = entry->module ? "the plain translation failed" : "the module did not arrive whole";
    } else {
      const ModuleData& module = *entry->module;
      std::vector<uint8_t> only = wanted_functions(module.codes.size(), all, wanted, copies);
      misbehave_if_marked(module, only);
      const bool left_out = refuse_marked(module, only);
      const bool whole = all && !left_out;
      const NativeRequest request{&module, entry->plain.get(), &entry->config, native_helpers(),
                                  whole ? nullptr : &only, native_simd_rows(entry->config.canonicalize_nans)};
      tolvane_wasm_native_compile(request, image, refused);
      if (image.compiled.empty()) image.compiled.assign(module.codes.size(), 0);
    }
    if (!entry->module) image.compiled.clear();
    w.text(image.key);
    w.bytes(image.compiled);
    w.bytes(image.object);
    w.text(refused);
    if (!reply(wire::Kind::compiled, w)) return 0;
  }
}

}  // namespace
}  // namespace wasm::detail

int main() { return wasm::detail::serve(); }
