// The self-test module is fixed: one function type (i32, i32) -> i32 and one
// function `add` of that type whose body adds its two parameters. `add` is
// compiled to machine code before it runs, so the check covers the code
// generator (and its helper program) the plug-ins' hot functions go
// through.
#include "start/jit_check.hpp"

#include <wasm/wasm.hpp>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tolvane {

namespace {

constexpr std::array<std::uint8_t, 41> jit_probe_module = {
    0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x01, 0x07, 0x01, 0x60, 0x02, 0x7F,
    0x7F, 0x01, 0x7F, 0x03, 0x02, 0x01, 0x00, 0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64,
    0x00, 0x00, 0x0A, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6A, 0x0B,
};

}  // namespace

std::expected<void, std::string> run_jit_check() {
  // The check is of the native tier: without it (no helper, a generator
  // that does not start) it fails and says why, rather than passing on
  // the interpreter.
  if (auto why = wasm::native_tier_unavailable()) return std::unexpected("no native tier: " + *why);
  wasm::Config config;
  config.tiering = wasm::Tiering::compile_all;
  wasm::Engine engine(config);
  auto module = wasm::Module::compile(engine, jit_probe_module);
  if (!module) return std::unexpected("compile: " + module.error().message);
  if (module->native_functions() != 1)
    return std::unexpected(std::string("compile: add was not compiled to machine code"));

  wasm::Store store(engine);
  auto instance = wasm::Instance::create(store, *module, wasm::Imports{});
  if (!instance) return std::unexpected("instantiate: " + instance.error().message);

  auto add = instance->func("add");
  if (!add) return std::unexpected(std::string("export: no function named add"));
  const wasm::FuncType wanted{{wasm::ValType::i32, wasm::ValType::i32}, {wasm::ValType::i32}};
  if (!(add->type() == wanted))
    return std::unexpected(fmt::format("export: add has type {}, not {}", wasm::to_string(add->type()),
                                       wasm::to_string(wanted)));

  auto results = add->call(store, {wasm::Value::from_i32(2), wasm::Value::from_i32(3)});
  if (!results) return std::unexpected("call: " + results.error().message);
  if (results->size() != 1 || results->front().type != wasm::ValType::i32)
    return std::unexpected(std::string("call: add returned no single i32"));
  if (results->front().i32 != 5)
    return std::unexpected(fmt::format("call: 2 + 3 came back as {}", results->front().i32));
  return {};
}

}  // namespace tolvane
