// wasm-run: instantiates a module (with the `spectest` host module as its
// only possible imports), calls one export with arguments from the command
// line, and prints the results, the fuel used and the elapsed time.
//
//   wasm-run [--fuel N] [--invoke NAME] module.wasm [arguments...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "wasm/wasm.hpp"

namespace {

// Runs one export of a WebAssembly module from the command line. main reads the options, compiles
// the file, instantiates it in a store with the imports from spectest, turns the remaining words
// into typed values with parse_arg, then calls the export and prints what came back. The exit code
// is 0 on success, 2 when the command line itself is malformed, and 1 when a later step fails or
// the call traps.
int usage() {
  std::cerr << "usage: wasm-run [--fuel N] [--invoke NAME] module.wasm [i32/i64/f32/f64 arguments...]\n";
  return 2;
}

wasm::Imports spectest(wasm::Store& store) {
  using wasm::ValType;
  using wasm::Value;
  wasm::Imports imports;
  // The host callback captures nothing, so it can be called after this function has returned; only
  // the printer lambda itself refers to the local imports.
  auto printer = [&](const char* name, std::vector<ValType> params) {
    imports.define("spectest", name,
                   wasm::Func::host(store, {params, {}},
                                    [](wasm::Caller&, std::span<const Value> args, std::span<Value>)
                                        -> std::optional<wasm::Trap> {
                                      for (const auto& v : args) std::cout << wasm::to_string(v) << "\n";
                                      return std::nullopt;
                                    }));
  };
  printer("print", {});
  printer("print_i32", {ValType::i32});
  printer("print_i64", {ValType::i64});
  printer("print_f32", {ValType::f32});
  printer("print_f64", {ValType::f64});
  printer("print_i32_f32", {ValType::i32, ValType::f32});
  printer("print_f64_f64", {ValType::f64, ValType::f64});
  imports.define("spectest", "global_i32", wasm::Global::create(store, {ValType::i32, false}, Value::from_i32(666)));
  imports.define("spectest", "global_i64", wasm::Global::create(store, {ValType::i64, false}, Value::from_i64(666)));
  imports.define("spectest", "global_f32", wasm::Global::create(store, {ValType::f32, false}, Value::from_f32(666.6f)));
  imports.define("spectest", "global_f64", wasm::Global::create(store, {ValType::f64, false}, Value::from_f64(666.6)));
  imports.define("spectest", "table", *wasm::Table::create(store, {ValType::funcref, {10, 20}}, Value::null(ValType::funcref)));
  imports.define("spectest", "memory", *wasm::Memory::create(store, {{1, 2}}));
  return imports;
}

// The number parsers stop at the first character they can't use and report how far they got in
// used, which is compared with the whole length at the end.
std::optional<wasm::Value> parse_arg(wasm::ValType type, const std::string& text) {
  try {
    size_t used = 0;
    wasm::Value v;
    switch (type) {
      case wasm::ValType::i32: {
        // Base 0 picks the base from the prefix: 0x10 is 16, and 010 is octal, so 8.
        long long n = std::stoll(text, &used, 0);
        // Both the signed and the unsigned reading of 32 bits are accepted: 4294967295 passes and
        // is stored as -1.
        if (n < INT32_MIN || n > UINT32_MAX) return std::nullopt;
        v = wasm::Value::from_i32(static_cast<int32_t>(n));
        break;
      }
      case wasm::ValType::i64:
        // A leading minus goes to stoll because stoull wraps negative input: it would turn
        // -18446744073709551615 into 1 where stoll throws. Other input goes to stoull, so the
        // upper half of the unsigned range works too: 18446744073709551615 becomes -1.
        v = text.starts_with('-') ? wasm::Value::from_i64(std::stoll(text, &used, 0))
                                  : wasm::Value::from_i64(static_cast<int64_t>(std::stoull(text, &used, 0)));
        break;
      case wasm::ValType::f32: v = wasm::Value::from_f32(std::stof(text, &used)); break;
      case wasm::ValType::f64: v = wasm::Value::from_f64(std::stod(text, &used)); break;
      default: return std::nullopt;
    }
    // Rejects trailing characters: for 12x, used is 2 but the size is 3.
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    // The parsers throw on text that holds no number and on values out of range; both end up as a
    // bad argument.
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<uint64_t> fuel;
  std::string invoke;
  std::string path;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Options count only until the module path is seen. After that, words such as -3 or even
    // --fuel are passed on as arguments to the export.
    if (path.empty() && a == "--fuel" && i + 1 < argc) {
      try {
        fuel = std::stoull(argv[++i]);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (path.empty() && a == "--invoke" && i + 1 < argc) {
      invoke = argv[++i];
    } else if (path.empty() && a.starts_with("--")) {
      // Also reached by --fuel or --invoke as the last word, since the branches above need a value
      // after them.
      return usage();
    } else if (path.empty()) {
      path = a;
    } else {
      args.push_back(a);
    }
  }
  if (path.empty()) return usage();

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "wasm-run: can't read " << path << "\n";
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});

  // Metering is switched on only with --fuel; the same condition guards set_fuel and the fuel
  // report below.
  wasm::Engine engine(wasm::Config{.fuel = fuel.has_value()});
  auto module = wasm::Module::compile(engine, bytes);
  if (!module) {
    std::cerr << "wasm-run: " << path << ": " << module.error().message << "\n";
    return 1;
  }
  wasm::Store store(engine);
  // Fuel has to be in the store before instantiation, which may already run the module's start
  // function. The figure printed at the end therefore includes that work.
  if (fuel) store.set_fuel(*fuel);
  auto instance = wasm::Instance::create(store, *module, spectest(store));
  if (!instance) {
    std::cerr << "wasm-run: can't instantiate: " << instance.error().message << "\n";
    return 1;
  }
  if (invoke.empty()) {
    // Without --invoke, _start wins over main if both are exported.
    for (const char* name : {"_start", "main"})
      if (instance->func(name)) {
        invoke = name;
        break;
      }
    if (invoke.empty()) return 0;  // instantiation (and its start function) was the work
  }
  auto func = instance->func(invoke);
  if (!func) {
    std::cerr << "wasm-run: no exported function " << invoke << "\n";
    return 1;
  }
  const auto& type = func->type();
  // The counts must match before the loop below, which indexes type.params by argument position.
  if (args.size() != type.params.size()) {
    std::cerr << "wasm-run: " << invoke << " takes " << type.params.size() << " arguments: " << wasm::to_string(type) << "\n";
    return 1;
  }
  std::vector<wasm::Value> values;
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = parse_arg(type.params[i], args[i]);
    if (!v) {
      std::cerr << "wasm-run: argument " << i + 1 << " is not a " << wasm::to_string(type.params[i]) << ": " << args[i] << "\n";
      return 1;
    }
    values.push_back(*v);
  }
  // Only the call is timed; compiling, instantiating and parsing the arguments are already done,
  // and printing comes later.
  auto start = std::chrono::steady_clock::now();
  auto result = func->call(store, values);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  if (result) {
    for (const auto& v : *result) std::cout << "result: " << wasm::to_string(v) << "\n";
  } else {
    std::cout << "trap: " << result.error().message << "\n";
    const auto& trap = result.error();
    for (size_t i = 0; i < trap.backtrace.size(); ++i) {
      // The note about omitted frames goes in at half the frame limit: with a limit of 64, say,
      // just before the entry at index 32.
      if (trap.omitted_frames != 0 && i == wasm::max_backtrace_frames / 2)
        std::cout << "  ... " << trap.omitted_frames << " frames left out ...\n";
      const auto& f = trap.backtrace[i];
      std::cout << "  at func " << f.func_index << (f.name.empty() ? "" : " " + f.name) << "\n";
    }
    status = 1;
  }
  if (fuel) std::cout << "fuel used: " << (*fuel - store.fuel()) << "\n";
  // printf and std::cout stay in order here because the standard streams are synchronized by
  // default; turning that off could move this line ahead of the results.
  std::printf("time: %.3f ms\n", ms);
  return status;
}
