// The wasm-run developer tool, run as a real process.
#include <gtest/gtest.h>

#include <testkit/testkit.hpp>

namespace {

// Runs the wasm-run binary at WASM_RUN_PATH as a child process and checks its exit code and
// output. assemble writes the module text into the caller's temporary folder and has wat2wasm
// build the binary there, so that folder must still exist when the returned path is used. One
// module serves both tests: mix for a good call, boom for a trap.
std::string assemble(const testkit::TempDir& dir, const std::string& text) {
  testkit::write_file(dir / "m.wat", text);
  auto r = testkit::run({"wat2wasm", (dir / "m.wat").string(), "-o", (dir / "m.wasm").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return (dir / "m.wasm").string();
}

const char* module_text = R"((module
  (import "spectest" "print_i32" (func $print (param i32)))
  (func (export "mix") (param i32 i64 f32 f64) (result i64 f64)
    local.get 0 call $print
    local.get 1 local.get 0 i64.extend_i32_s i64.add
    local.get 3 local.get 2 f64.promote_f32 f64.add)
  (func (export "boom") (result i32) i32.const 1 i32.const 0 i32.div_s)))";

TEST(WasmRun, CallsTheExportAndPrintsResultsFuelAndTime) {
  testkit::TempDir dir;
  std::string wasm = assemble(dir, module_text);
  auto r = testkit::run({WASM_RUN_PATH, "--fuel", "1000", "--invoke", "mix", wasm, "-3", "10", "0.5", "1.25"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("-3:i32\n"), std::string::npos) << r.out;  // printed by the host import
  // mix adds -3 to 10, giving 7, and 0.5 to 1.25, giving 1.75.
  EXPECT_NE(r.out.find("result: 7:i64\nresult: 1.75:f64\n"), std::string::npos) << r.out;
  // The body of mix has ten instructions, which at one unit apiece makes 10.
  EXPECT_NE(r.out.find("fuel used: 10\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("time: "), std::string::npos) << r.out;
}

TEST(WasmRun, ReportsTrapsAndBadArguments) {
  testkit::TempDir dir;
  std::string wasm = assemble(dir, module_text);
  auto trap = testkit::run({WASM_RUN_PATH, "--invoke", "boom", wasm});
  EXPECT_EQ(trap.exit_code, 1);
  EXPECT_NE(trap.out.find("trap: integer divide by zero"), std::string::npos) << trap.out;

  auto bad = testkit::run({WASM_RUN_PATH, "--invoke", "mix", wasm, "x", "1", "1", "1"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("argument 1 is not a i32"), std::string::npos) << bad.err;

  auto missing = testkit::run({WASM_RUN_PATH, "--invoke", "nope", wasm});
  EXPECT_EQ(missing.exit_code, 1);
  // Without a module path the tool exits with 2, which sets misuse apart from the 1 of a failed
  // run.
  EXPECT_EQ(testkit::run({WASM_RUN_PATH}).exit_code, 2);
}

}  // namespace
