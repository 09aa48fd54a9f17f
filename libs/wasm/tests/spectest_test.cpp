// Runs the official core test suite: each .wast file is converted to JSON
// and modules by wast2json and every command is executed against the
// engine with the `spectest` host module. One test per file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include "module.hpp"
#include "wasm/wasm.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The suites are not part of the checkout: the test kit finds them.
fs::path testsuite_root() { return testkit::shared_data("testsuite").value_or(fs::path()); }

// One .wast file: its folder under the suite's root ("wasm-core" or a
// proposal's folder inside "wasm-proposals") and its name.
struct SuiteFile {
  std::string folder;
  // File name without ".wast". The stem "absent" is the placeholder that run_file turns into a
  // skipped test.
  std::string stem;
  friend void PrintTo(const SuiteFile& f, std::ostream* os) { *os << f.folder << "/" << f.stem; }
};

fs::path core_dir() { return testsuite_root() / "wasm-core"; }

// The error_code overload makes an unreadable directory an empty list instead of an exception.
// Directory order is unspecified, so sorting keeps the order of the generated tests stable.
std::vector<SuiteFile> files_in(const fs::path& dir, const std::string& folder) {
  std::vector<SuiteFile> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".wast") files.push_back({folder, e.path().stem().string()});
  std::sort(files.begin(), files.end(), [](const SuiteFile& a, const SuiteFile& b) { return a.stem < b.stem; });
  return files;
}

std::vector<SuiteFile> core_files() {
  std::error_code ec;
  // An empty list would generate no tests at all; the placeholder generates one that reports the
  // suite as missing.
  if (testsuite_root().empty() || !fs::is_directory(core_dir(), ec)) return {{"", "absent"}};
  return files_in(core_dir(), "wasm-core");
}

// The proposals the engine implements, each run with its own switch on
// over the second core version, as the suite's files expect.
const std::vector<std::string>& proposal_folders() {
  static const std::vector<std::string> folders = {"tail-call", "multi-memory", "memory64", "exception-handling", "extended-const"};
  return folders;
}

std::vector<SuiteFile> proposal_files() {
  std::vector<SuiteFile> files;
  std::error_code ec;
  fs::path root = testsuite_root() / "wasm-proposals";
  if (testsuite_root().empty() || !fs::is_directory(root, ec)) return {{"", "absent"}};
  for (const auto& folder : proposal_folders()) {
    // The stored folder keeps its "wasm-proposals/" prefix: config_for matches on the slash and
    // the name after it, and run_file and test_name cut the prefix off.
    auto more = files_in(root / folder, "wasm-proposals/" + folder);
    files.insert(files.end(), more.begin(), more.end());
  }
  return files;
}

// Commands that fail for want of something the engine does not do yet,
// each with the reason. A gap that starts passing fails the test, so the
// list cannot go stale.
const char* known_gap(const std::string& file, int line) {
  // Keyed by the name run_file builds and the command's line in the .wast file. A proposal's file
  // carries its folder in the key, as in "memory64/memory"; a core file is the bare stem.
  static const std::map<std::pair<std::string, int>, const char*> gaps = {
      {{"bulk", 221},
       "the reference interpreter appends the table slot's index to the phrase; our message is the bare phrase, "
       "and the trap's kind is checked"},
  };
  auto it = gaps.find({file, line});
  return it == gaps.end() ? nullptr : it->second;
}

// The trap each of the suite's trap texts stands for. A text may carry a
// detail after the phrase ("uninitialized element 2").
std::optional<wasm::TrapCode> trap_code_of(std::string_view text) {
  using wasm::TrapCode;
  static constexpr std::pair<std::string_view, TrapCode> codes[] = {
      {"unreachable", TrapCode::unreachable},
      {"out of bounds memory access", TrapCode::memory_out_of_bounds},
      {"integer divide by zero", TrapCode::integer_divide_by_zero},
      {"integer overflow", TrapCode::integer_overflow},
      {"invalid conversion to integer", TrapCode::bad_conversion},
      {"indirect call type mismatch", TrapCode::indirect_call_type_mismatch},
      {"undefined element", TrapCode::undefined_element},
      {"uninitialized element", TrapCode::uninitialized_element},
      {"out of bounds table access", TrapCode::table_out_of_bounds},
      {"null reference", TrapCode::null_reference},
      {"call stack exhausted", TrapCode::stack_overflow},
  };
  // Equality is tested first, so when starts_with holds the text is longer than the phrase and the
  // index is in range. Asking for a space lets "uninitialized element 2" through but not a longer
  // word that merely begins with a phrase.
  for (const auto& [phrase, code] : codes)
    if (text == phrase || (text.starts_with(phrase) && text[phrase.size()] == ' ')) return code;
  return std::nullopt;
}

// Whether a trap is the one the suite expects by `text`: the trap of the
// text's kind, whose message begins with the text (as the reference
// interpreter checks its own). Else `why` says what differs.
bool trap_matches(const wasm::Trap& trap, const std::string& text, std::string& why) {
  const auto code = trap_code_of(text);
  if (!code) {
    why = "no trap code is known for '" + text + "'";
    return false;
  }
  // The kind is compared before the message, so a message that happens to begin with the right
  // phrase cannot hide a different trap.
  if (trap.code != *code) {
    why = "trap '" + trap.message + "' is a " + wasm::trap_phrase(trap.code) + " trap, expected " +
          wasm::trap_phrase(*code);
    return false;
  }
  // The message may say more than the text but not less: "uninitialized element" does not satisfy
  // "uninitialized element 2".
  if (!trap.message.starts_with(text)) {
    why = "trap '" + trap.message + "' expected '" + text + "'";
    return false;
  }
  return true;
}

// Starts from the core features and adds the one switch the folder calls for; "wasm-core" matches
// none of them. A folder added to proposal_folders needs its line here too, or its files run with
// the core features alone.
wasm::Config config_for(const std::string& folder) {
  wasm::Config config;
  config.features = wasm::Features::core();
  if (folder.ends_with("/tail-call")) config.features.tail_call = true;
  if (folder.ends_with("/exception-handling")) config.features.exceptions = true;
  if (folder.ends_with("/multi-memory")) config.features.multi_memory = true;
  if (folder.ends_with("/memory64")) config.features.memory64 = true;
  if (folder.ends_with("/extended-const")) config.features.extended_const = true;
  return config;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Whatever is not listed, "externref" included, comes out as externref.
wasm::ValType parse_type(const std::string& t) {
  if (t == "i32") return wasm::ValType::i32;
  if (t == "i64") return wasm::ValType::i64;
  if (t == "f32") return wasm::ValType::f32;
  if (t == "f64") return wasm::ValType::f64;
  if (t == "v128") return wasm::ValType::v128;
  if (t == "funcref") return wasm::ValType::funcref;
  return wasm::ValType::externref;
}

// The text is a decimal number holding the lane's bits, for float lanes too. The low w bytes are
// copied from the start of the integer, which relies on a little-endian host. Lane 3 of an i16
// vector has w = 2 and lands at bytes 6 and 7. The caller keeps i * w within the 16 bytes.
void put_lane(wasm::V128Bytes& v, const std::string& lane_type, size_t i, const std::string& text) {
  uint64_t bits = std::stoull(text);
  size_t w = lane_type == "i8" ? 1 : lane_type == "i16" ? 2 : (lane_type == "i32" || lane_type == "f32") ? 4 : 8;
  std::memcpy(v.data() + i * w, &bits, w);
}

// Builds an argument from the JSON form, where floats are written as the decimal value of their
// bits: f32 "1065353216" is 0x3F800000, which is 1.0. The bits are copied and never converted, so
// NaN payloads and the sign of zero survive.
wasm::Value parse_value(const json& j) {
  std::string type = j["type"];
  wasm::Value v = wasm::Value::zero(parse_type(type));
  if (type == "v128") {
    std::string lt = j["lane_type"];
    const auto& lanes = j["value"];
    for (size_t i = 0; i < lanes.size(); ++i) put_lane(v.v128, lt, i, lanes[i].get<std::string>());
    return v;
  }
  std::string text = j["value"];
  if (type == "funcref" || type == "externref") {
    if (text == "null") return wasm::Value::null(v.type);
    return wasm::Value::externref(std::stoull(text));
  }
  uint64_t bits = std::stoull(text);
  // An f32 goes in through the i32 member and an f64 through i64, which counts on those members
  // sharing storage.
  if (type == "i32" || type == "f32") {
    uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&v.i32, &b, 4);
  } else {
    std::memcpy(&v.i64, &bits, 8);
  }
  return v;
}

// Checks a NaN class, not an exact value; the sign bit is ignored. The exponent must be all ones.
// Canonical then wants only the top fraction bit set, arithmetic wants that bit set and allows
// others. For f32, 0x7FC00000 and 0xFFC00000 pass both, 0x7FC00001 passes only arithmetic, and
// 0x7F800001 and infinity (0x7F800000) pass neither.
bool nan_matches(const std::string& pattern, uint64_t bits, int width) {
  uint64_t exp_mask = width == 32 ? 0x7F800000ull : 0x7FF0000000000000ull;
  uint64_t frac_mask = width == 32 ? 0x007FFFFFull : 0x000FFFFFFFFFFFFFull;
  uint64_t quiet = width == 32 ? 0x00400000ull : 0x0008000000000000ull;
  if ((bits & exp_mask) != exp_mask) return false;
  uint64_t frac = bits & frac_mask;
  if (pattern == "nan:canonical") return frac == quiet;
  return (frac & quiet) != 0;  // arithmetic
}

// Compares one result with its expected JSON form and stops at the first difference. The type goes
// first, because it decides which member of the value is read.
bool matches(const json& expect, const wasm::Value& got, std::string& why) {
  std::string type = expect["type"];
  if (got.type != parse_type(type)) {
    why = "type differs";
    return false;
  }
  if (type == "v128") {
    std::string lt = expect["lane_type"];
    const auto& lanes = expect["value"];
    size_t w = lt == "i8" ? 1 : lt == "i16" ? 2 : (lt == "i32" || lt == "f32") ? 4 : 8;
    for (size_t i = 0; i < lanes.size(); ++i) {
      std::string text = lanes[i];
      // Zeroed first, since the copy fills only the low w bytes and the rest must not disturb the
      // comparison.
      uint64_t bits = 0;
      std::memcpy(&bits, got.v128.data() + i * w, w);
      if (text.rfind("nan:", 0) == 0) {
        // The comma operator sets `why` and then returns false.
        if (!nan_matches(text, bits, static_cast<int>(w * 8))) return why = "lane nan", false;
      } else {
        uint64_t want = std::stoull(text);
        // Cuts the expected number to the lane's width, so an i8 lane written as -1, which stoull
        // wraps to 64 one bits, becomes 255. Eight-byte lanes skip this: shifting a 64-bit value
        // by 64 is undefined.
        if (w < 8) want &= (uint64_t{1} << (w * 8)) - 1;
        if (bits != want) return why = "lane " + std::to_string(i), false;
      }
    }
    return true;
  }
  std::string text = expect["value"];
  if (type == "funcref" || type == "externref") {
    if (text == "null") return got.ref.is_null() ? true : (why = "not null", false);
    if (type == "funcref") return !got.ref.is_null();
    // The host field is compared with the suite's number plus one, so extern 0 is expected to be
    // held as 1.
    return got.ref.host == std::stoull(text) + 1 ? true : (why = "other extern", false);
  }
  if (type == "f32" || type == "f64") {
    // Floats are compared as bits: zero and negative zero differ, and a NaN can equal itself,
    // which == would not allow.
    uint64_t bits = type == "f32" ? got.f32_bits() : got.f64_bits();
    if (text.rfind("nan:", 0) == 0) return nan_matches(text, bits, type == "f32" ? 32 : 64) ? true : (why = "nan", false);
    return bits == std::stoull(text) ? true : (why = "bits", false);
  }
  uint64_t want = std::stoull(text);
  // The cast to uint32_t comes before widening. An i32 of -1 becomes 4294967295, the unsigned form
  // the text uses; widening it directly would extend the sign to 18446744073709551615.
  uint64_t have = type == "i32" ? static_cast<uint32_t>(got.i32) : static_cast<uint64_t>(got.i64);
  return have == want ? true : (why = "value", false);
}

// Executes the commands of one converted file in order, on one engine and one store. "module"
// commands set current_ and perhaps named_, "register" makes a module's exports importable, and
// actions and assertions run against what those left behind. The commands are therefore not
// independent: leaving one out or reordering them changes what later ones see. Differences are
// reported through fail(), which lets the run go on to the next command.
class Runner {
 public:
  // make_spectest creates host objects in store_, so it runs in the body, after all members are
  // built.
  Runner(fs::path dir, wasm::Config config) : dir_(std::move(dir)), engine_(config), store_(engine_) { make_spectest(); }

  // Sets the line and gap state before each command, because Failure reads them when it reports. A
  // gap that produced no failure during its command is itself reported as a failure.
  void run(const json& commands, const std::string& file) {
    for (const auto& cmd : commands) {
      line_ = cmd.value("line", 0);
      gap_ = known_gap(file, line_);
      gap_seen_ = false;
      command(cmd);
      if (gap_ && !gap_seen_)
        ADD_FAILURE() << where() << " passes now: take it off the known gaps (" << gap_ << ")";
    }
  }

 private:
  // A failure of the command being run; one that is a known gap is noted
  // instead.
  class Failure {
   public:
    explicit Failure(Runner& runner) : runner_(runner) {}
    // Reports on destruction. The temporary made by fail() lives until the end of the full
    // statement, so the whole << chain has been collected by then. GoogleTest would name this
    // source line for every failure, which is why callers put where() in the text.
    ~Failure() {
      if (runner_.gap_) {
        runner_.gap_seen_ = true;
        std::printf("known gap, %s (%s)\n", text_.str().c_str(), runner_.gap_);
      } else {
        ADD_FAILURE() << text_.str();
      }
    }
    template <class T>
    Failure& operator<<(const T& v) {
      text_ << v;
      return *this;
    }

   private:
    Runner& runner_;
    std::ostringstream text_;
  };
  // Returned without a copy, so the destructor runs once and each call makes one report.
  Failure fail() { return Failure(*this); }

  void make_spectest() {
    using wasm::ValType;
    // Makes a host function that ignores its arguments and returns no trap; the suite's modules
    // need print functions to import, not their output.
    auto print = [](const std::vector<ValType>&) {
      return [](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value>) -> std::optional<wasm::Trap> {
        return std::nullopt;
      };
    };
    auto def_print = [&](const char* name, std::vector<ValType> params) {
      spectest_.define("spectest", name, wasm::Func::host(store_, wasm::FuncType{params, {}}, print(params)));
    };
    def_print("print", {});
    def_print("print_i32", {ValType::i32});
    def_print("print_i64", {ValType::i64});
    def_print("print_f32", {ValType::f32});
    def_print("print_f64", {ValType::f64});
    def_print("print_i32_f32", {ValType::i32, ValType::f32});
    def_print("print_f64_f64", {ValType::f64, ValType::f64});
    // Names, types, values and limits follow the suite's own spectest module. Imports are matched
    // against them at link time and some assertions read the values, so changing one breaks files
    // that look unrelated.
    spectest_.define("spectest", "global_i32", wasm::Global::create(store_, {ValType::i32, false}, wasm::Value::from_i32(666)));
    spectest_.define("spectest", "global_i64", wasm::Global::create(store_, {ValType::i64, false}, wasm::Value::from_i64(666)));
    spectest_.define("spectest", "global_f32", wasm::Global::create(store_, {ValType::f32, false}, wasm::Value::from_f32(666.6f)));
    spectest_.define("spectest", "global_f64", wasm::Global::create(store_, {ValType::f64, false}, wasm::Value::from_f64(666.6)));
    // 10 and 20 are the table's minimum and maximum size, and 1 and 2 below are the memory's in
    // pages. Files that test import limits depend on both ends.
    spectest_.define("spectest", "table",
                     *wasm::Table::create(store_, {ValType::funcref, {10, 20}}, wasm::Value::null(ValType::funcref)));
    spectest_.define("spectest", "memory", *wasm::Memory::create(store_, {{1, 2}}));
  }

  std::string where() const { return "line " + std::to_string(line_); }

  // Compiles a module file and links it against everything importable at this moment. A compile
  // error is handed on in the same result type as a link or start failure, so callers handle one
  // error.
  wasm::Result<wasm::Instance> instantiate(const std::string& file) {
    auto bytes = read_bytes(dir_ / file);
    auto mod = wasm::Module::compile(engine_, bytes);
    if (!mod) return std::unexpected(mod.error());
    // Everything compiled means every function: one the native tier
    // refuses would be held to the suite by the interpreter only.
    if (engine_.config().tiering == wasm::Tiering::compile_all && mod->native_functions() != mod->data().codes.size())
      fail() << where() << ": " << mod->data().codes.size() - mod->native_functions() << " of "
             << mod->data().codes.size() << " functions stayed in the interpreter";
    // Held through a pointer so that the address passed to Instance::create stays put when the
    // vector grows.
    modules_.push_back(std::make_unique<wasm::Module>(*mod));
    return wasm::Instance::create(store_, *modules_.back(), imports_with_spectest());
  }

  wasm::Imports imports_with_spectest() {
    // Works on a copy built afresh for each instantiation, so spectest_ keeps only the host module
    // and a later registration is seen by the next module.
    wasm::Imports all = spectest_;
    for (const auto& [reg, inst] : registered_)
      for (const auto& e : inst.exports()) all.define(reg, e.name, *inst.export_of(e.name));
    return all;
  }

  // Picks the module an action names, or the latest one when it names none. Empty if the name is
  // unknown or no module is loaded.
  std::optional<wasm::Instance> target(const json& action) {
    if (action.contains("module")) {
      auto it = named_.find(action["module"].get<std::string>());
      if (it == named_.end()) return std::nullopt;
      return it->second;
    }
    return current_;
  }

  // Runs an "invoke" or "get" action. A missing module, global or function comes back as a
  // host-error trap, so callers see one error type for lookup and execution alike.
  std::expected<std::vector<wasm::Value>, wasm::Trap> act(const json& action) {
    auto inst = target(action);
    if (!inst) return std::unexpected(wasm::Trap::host_error("no module"));
    std::string field = action["field"];
    if (action["type"] == "get") {
      auto g = inst->global(field);
      if (!g) return std::unexpected(wasm::Trap::host_error("no global " + field));
      // Wrapped in a vector so that a global's value is checked by the same code as a call's
      // results.
      return std::vector<wasm::Value>{g->get()};
    }
    auto f = inst->func(field);
    if (!f) return std::unexpected(wasm::Trap::host_error("no function " + field));
    std::vector<wasm::Value> args;
    for (const auto& a : action["args"]) args.push_back(parse_value(a));
    return f->call(store_, args);
  }

  // Dispatches on the command's type. Every assertion first obtains its result from act,
  // instantiate or compile and then judges it, so a failure in those helpers reaches the branch as
  // a value.
  void command(const json& cmd) {
    std::string type = cmd["type"];
    if (type == "module") {
      auto inst = instantiate(cmd["filename"]);
      if (!inst) {
        fail() << where() << ": module failed: " << inst.error().message;
        // Without this, later commands would run against the module before the failed one and give
        // misleading results; now they report "no module".
        current_.reset();
        return;
      }
      current_ = *inst;
      // A name used again in the same file refers to the newest module from then on.
      if (cmd.contains("name")) named_.insert_or_assign(cmd["name"].get<std::string>(), *inst);
    } else if (type == "register") {
      // Takes the current module unless the command names another. The instance is stored under
      // the "as" name, which imports_with_spectest uses as the import's module name.
      std::optional<wasm::Instance> inst = current_;
      if (cmd.contains("name")) {
        auto it = named_.find(cmd["name"].get<std::string>());
        if (it != named_.end()) inst = it->second;
      }
      if (inst) registered_.emplace_back(cmd["as"].get<std::string>(), *inst);
    } else if (type == "action") {
      auto r = act(cmd["action"]);
      if (!r) fail() << where() << ": action trapped: " << r.error().message;
    } else if (type == "assert_return") {
      auto r = act(cmd["action"]);
      if (!r) {
        fail() << where() << ": trapped: " << r.error().message;
        return;
      }
      const auto& expected = cmd["expected"];
      // The loop below indexes the results by the expected count, so the counts must agree first.
      if (r->size() != expected.size()) {
        fail() << where() << ": result count " << r->size();
        return;
      }
      // Goes on after a mismatch, so a multi-value result shows all its differing positions in one
      // run.
      for (size_t i = 0; i < expected.size(); ++i) {
        std::string why;
        if (!matches(expected[i], (*r)[i], why))
          fail() << where() << ": result " << i << " " << wasm::to_string((*r)[i]) << " expected "
                        << expected[i].dump() << " (" << why << ")";
      }
    } else if (type == "assert_exception") {
      auto r = act(cmd["action"]);
      // A normal return is a failure, and so is any trap other than an exception that left the
      // outermost call.
      if (r) fail() << where() << ": expected an uncaught exception";
      else if (r.error().code != wasm::TrapCode::uncaught_exception || r.error().message != "uncaught exception")
        fail() << where() << ": trap '" << r.error().message << "' expected an uncaught exception";
    } else if (type == "assert_trap" || type == "assert_exhaustion") {
      // Exhaustion needs no branch of its own: its text "call stack exhausted" maps to
      // TrapCode::stack_overflow like any other phrase.
      auto r = act(cmd["action"]);
      std::string text = cmd["text"];
      std::string why;
      if (r) fail() << where() << ": expected trap " << text;
      else if (!trap_matches(r.error(), text, why)) fail() << where() << ": " << why;
    } else if (type == "assert_invalid" || type == "assert_malformed") {
      // Modules given as text test a text parser, and compile is handed binary bytes here, so they
      // are passed over without a verdict.
      if (cmd.value("module_type", "binary") != "binary") return;
      auto bytes = read_bytes(dir_ / cmd["filename"].get<std::string>());
      // Invalid and malformed are not told apart: a rejection at compile time satisfies either.
      auto mod = wasm::Module::compile(engine_, bytes);
      if (mod) fail() << where() << ": " << type << " accepted, expected " << cmd["text"];
      // WASM_SPEC_PHRASES=1 lists rejections whose message is not the
      // suite's phrase (the suite's phrases are not binding on engines).
      else if (std::getenv("WASM_SPEC_PHRASES") && mod.error().message.rfind(cmd["text"].get<std::string>(), 0) != 0)
        std::printf("PHRASE %s: got '%s' expected '%s'\n", where().c_str(), mod.error().message.c_str(),
                    cmd["text"].get<std::string>().c_str());
    } else if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      // For an unlinkable module any failure to instantiate is enough; an uninstantiable one must
      // also carry the right trap. current_ is left alone, so following commands still address the
      // module loaded before.
      auto inst = instantiate(cmd["filename"]);
      std::string why;
      if (inst) fail() << where() << ": " << type << " instantiated, expected " << cmd["text"];
      // An uninstantiable module is one whose initialisation traps.
      else if (type == "assert_uninstantiable" && !inst.error().trap)
        fail() << where() << ": " << inst.error().message << ", expected trap " << cmd["text"];
      else if (type == "assert_uninstantiable" && !trap_matches(*inst.error().trap, cmd["text"], why))
        fail() << where() << ": " << why;
    } else {
      // Fails instead of skipping, so a command kind the runner does not know cannot pass
      // unnoticed.
      fail() << where() << ": unknown command " << type;
    }
  }

  fs::path dir_;
  // Declaration order matters: store_ is built from engine_, and destruction runs backwards, so
  // instances go before the modules they came from, and those before the store and engine.
  wasm::Engine engine_;
  wasm::Store store_;
  wasm::Imports spectest_;
  std::vector<std::unique_ptr<wasm::Module>> modules_;
  std::optional<wasm::Instance> current_;
  std::map<std::string, wasm::Instance> named_;
  // A vector, so registrations are replayed in the order the file made them.
  std::vector<std::pair<std::string, wasm::Instance>> registered_;
  int line_ = 0;
  // Reason text when the current command is on the known-gap list, otherwise null. It is what
  // makes Failure print instead of fail.
  const char* gap_ = nullptr;
  // Set by Failure's destructor, cleared by run before each command.
  bool gap_seen_ = false;
};

// `fusions_off`: the translator's fusions left out (Config::fusions_off),
// so the plain translation is held to the suite's answers too; `tiering`:
// where the functions run, so machine code is held to them as well.
void run_file(const SuiteFile& file, uint64_t fusions_off = 0,
              wasm::Tiering tiering = wasm::Tiering::interpreter_only) {
  if (file.stem == "absent") GTEST_SKIP() << testkit::shared_data_missing("testsuite");
  if (std::system("command -v wast2json >/dev/null 2>&1") != 0) GTEST_SKIP() << "wast2json (Debian package wabt) is not installed";
  // 15 is the length of "wasm-proposals/". Folder "wasm-proposals/memory64" with stem "memory"
  // gives "memory64/memory", while a core file stays a bare stem such as "bulk"; known_gap looks
  // up this form.
  std::string name = (file.folder.starts_with("wasm-proposals/") ? file.folder.substr(15) + "/" : "") + file.stem;
  testkit::TempDir tmp;
  fs::path dir = file.folder == "wasm-core" ? core_dir() : testsuite_root() / file.folder;
  fs::path wast = dir / (file.stem + ".wast");
  fs::path out = tmp / "x.json";
  // The converter writes the module files next to the JSON, which is why the runner is given the
  // temporary folder. All syntax is enabled here; what the engine accepts is decided by config_for
  // alone.
  auto r = testkit::run({"wast2json", "--enable-all", wast.string(), "-o", out.string()});
  // Fatal, since there may be no JSON to parse after a failed conversion.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json doc = json::parse(testkit::read_file(out));
  wasm::Config config = config_for(file.folder);
  config.fusions_off = fusions_off;
  config.tiering = tiering;
  // Suite functions are often called only once or twice, so a higher threshold could leave a
  // tiered run in the interpreter.
  config.tier_up_count = 1;
  // Module files are read as their commands come up, so tmp has to outlive the runner.
  Runner runner(tmp.path(), config);
  runner.run(doc["commands"], name);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name.
// "wasm-proposals/tail-call" with stem "return_call" becomes "tail_call_return_call". The folder
// stays in the name because two proposals can have files of the same stem, and names must be
// unique within a suite.
std::string test_name(const SuiteFile& file) {
  std::string n = file.folder.starts_with("wasm-proposals/") ? file.folder.substr(15) + "_" + file.stem : file.stem;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

// Regression: the runner took a trap when either message began with the
// other and never looked at its kind, so a bare phrase passed for a text
// with a detail and a host error or another trap passed for the phrase it
// began with.
TEST(SpecTrapCheck, TextIsAPrefixOfTheMessageAndTheKindMatches) {
  using wasm::Trap;
  using wasm::TrapCode;
  Trap with_detail = Trap::make(TrapCode::uninitialized_element);
  // Imitates a message that names the element, which must satisfy a text with the same detail.
  with_detail.message += " 2";
  struct Case {
    const char* name;
    Trap trap;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"the phrase", Trap::make(TrapCode::integer_overflow), "integer overflow", true},
      {"a message with a detail", with_detail, "uninitialized element 2", true},
      {"the bare phrase for a text with a detail", Trap::make(TrapCode::uninitialized_element),
       "uninitialized element 2", false},
      {"a host error that begins with the phrase", Trap::host_error("unreachable code reached"), "unreachable", false},
      {"another trap's code", Trap{TrapCode::table_out_of_bounds, "out of bounds memory access", {}}, "out of bounds memory access",
       false},
      {"stack exhaustion", Trap::make(TrapCode::stack_overflow), "call stack exhausted", true},
      {"a text no trap code is known for", Trap::make(TrapCode::memory_out_of_bounds), "out of bounds", false},
  };
  // Printing `why` shows which check decided, the code or the message.
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(trap_matches(c.trap, c.text, why), c.matches) << c.name << ": " << why;
  }
}

// Each way of running has a fixture of its own, since files are attached to a fixture and not to a
// single test. It also lets a filter select one mode by suite name.
class SpecTest : public testing::TestWithParam<SuiteFile> {};
TEST_P(SpecTest, Runs) { run_file(GetParam()); }
// core_files is called while tests are being registered, so the suite is looked up before any test
// runs.
INSTANTIATE_TEST_SUITE_P(Core, SpecTest, testing::ValuesIn(core_files()),
                         [](const testing::TestParamInfo<SuiteFile>& info) { return test_name(info.param); });

class UnfusedSpecTest : public testing::TestWithParam<SuiteFile> {};
// All 64 bits set, so every fusion that has a bit is left out.
TEST_P(UnfusedSpecTest, Runs) { run_file(GetParam(), ~uint64_t{0}); }
INSTANTIATE_TEST_SUITE_P(Unfused, UnfusedSpecTest, testing::ValuesIn(core_files()),
                         [](const testing::TestParamInfo<SuiteFile>& info) { return test_name(info.param); });

class NativeSpecTest : public testing::TestWithParam<SuiteFile> {};
// compile_all also switches on the check in instantiate that no function stayed in the
// interpreter.
TEST_P(NativeSpecTest, Runs) { run_file(GetParam(), 0, wasm::Tiering::compile_all); }
INSTANTIATE_TEST_SUITE_P(Native, NativeSpecTest, testing::ValuesIn(core_files()),
                         [](const testing::TestParamInfo<SuiteFile>& info) { return test_name(info.param); });

class TieredSpecTest : public testing::TestWithParam<SuiteFile> {};
// Relies on run_file's threshold of one, so that functions can change tier within a short file.
TEST_P(TieredSpecTest, Runs) { run_file(GetParam(), 0, wasm::Tiering::tiered); }
INSTANTIATE_TEST_SUITE_P(Tiered, TieredSpecTest, testing::ValuesIn(core_files()),
                         [](const testing::TestParamInfo<SuiteFile>& info) { return test_name(info.param); });

class NativeProposalTest : public testing::TestWithParam<SuiteFile> {};
// The folder stored with each file chooses the feature switch, so the proposals share this one
// body.
TEST_P(NativeProposalTest, Runs) { run_file(GetParam(), 0, wasm::Tiering::compile_all); }
INSTANTIATE_TEST_SUITE_P(NativeProposals, NativeProposalTest, testing::ValuesIn(proposal_files()),
                         [](const testing::TestParamInfo<SuiteFile>& info) { return test_name(info.param); });

class TieredProposalTest : public testing::TestWithParam<SuiteFile> {};
TEST_P(TieredProposalTest, Runs) { run_file(GetParam(), 0, wasm::Tiering::tiered); }
INSTANTIATE_TEST_SUITE_P(TieredProposals, TieredProposalTest, testing::ValuesIn(proposal_files()),
                         [](const testing::TestParamInfo<SuiteFile>& info) { return test_name(info.param); });

class ProposalTest : public testing::TestWithParam<SuiteFile> {};
// Interpreter only, with fusions on: the baseline to compare with when a native or tiered proposal
// run fails.
TEST_P(ProposalTest, Runs) { run_file(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Proposals, ProposalTest, testing::ValuesIn(proposal_files()),
                         [](const testing::TestParamInfo<SuiteFile>& info) { return test_name(info.param); });

}  // namespace
