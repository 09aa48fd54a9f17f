// The engine and the compiled-module caches on real files: the memory
// table, sealed files and every way a file is refused and replaced, the
// folder's own checks, pruning, and the epoch ticker's timing.
#include "vesk/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cache_file.hpp"
#include "crypto.hpp"
#include "guest.hpp"
#include "ticker.hpp"
#include "vesk/bundle.hpp"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using vesk_test::LogLines;

// A distinct small module for each number, so tests do not share cache entries.
std::vector<uint8_t> module_numbered(int n) {
  return vesk_test::wat("(module (memory (export \"memory\") 1) (func (export \"f" + std::to_string(n) +
                        "\") (result i32) i32.const " + std::to_string(n) + "))");
}

std::string hex_of(const std::vector<uint8_t>& bytes) { return sha256_digest_hex(bytes).substr(7); }

fs::path cache_path(const fs::path& folder, const std::vector<uint8_t>& bytes) {
  return folder / module_cache_name(**engine_for_kind(EngineKind::Main), hex_of(bytes));
}

CacheOutcome compile_outcome(const fs::path& folder, const std::vector<uint8_t>& bytes) {
  detail::forget_compiled_modules();
  CacheOutcome outcome{};
  auto module = compile_cached(EngineKind::Main, folder, bytes, &outcome);
  EXPECT_TRUE(module) << module.error();
  return outcome;
}

TEST(Engine, KindsAndTheMemoryTable) {
  auto refused = compile_cached(EngineKind::Portable, std::nullopt, module_numbered(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "this build has no portable engine");

  detail::forget_compiled_modules();
  auto bytes = module_numbered(1);
  CacheOutcome outcome{};
  auto first = compile_cached(EngineKind::Main, std::nullopt, bytes, &outcome);
  EXPECT_EQ(outcome, CacheOutcome::Compiled);
  auto second = compile_cached(EngineKind::Main, std::nullopt, bytes, &outcome);
  EXPECT_EQ(outcome, CacheOutcome::Memory);
  EXPECT_EQ(first->get(), second->get());  // byte-identical modules share one compiled module
  // The 33rd distinct module empties the table and is its only entry.
  for (int i = 2; i <= 33; ++i) ASSERT_TRUE(compile_cached(EngineKind::Main, std::nullopt, module_numbered(i)));
  (void)compile_cached(EngineKind::Main, std::nullopt, module_numbered(33), &outcome);
  EXPECT_EQ(outcome, CacheOutcome::Memory);
  (void)compile_cached(EngineKind::Main, std::nullopt, bytes, &outcome);
  EXPECT_EQ(outcome, CacheOutcome::Compiled);

  auto broken = compile_cached(EngineKind::Main, std::nullopt, std::vector<uint8_t>{0, 'a', 's', 'm', 1, 0, 0, 0, 9});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("the module doesn't compile: ")) << broken.error();
}

TEST(Engine, SealedFilesAreUsedOrReplaced) {
  testkit::TempDir dir;
  fs::path folder = dir / "cache";
  auto bytes = module_numbered(40);
  fs::path file = cache_path(folder, bytes);
  LogLines log;

  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Compiled);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Disk);
  EXPECT_TRUE(log.take().empty());

  // One byte changed: refused by its seal, removed, rewritten.
  std::string content = testkit::read_file(file);
  content[content.size() / 2] ^= 1;
  testkit::write_file(file, content);
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Compiled);
  EXPECT_EQ(log.take(), std::vector<std::string>{"vesk_runtime::engine vesk: a cached module failed its checksum; recompiling (" +
                                                 file.string() + ")"});
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Disk);

  // Group-writable: not trusted. Group-readable: fine.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Compiled);
  EXPECT_EQ(log.take(), std::vector<std::string>{"vesk_runtime::engine vesk: " + file.string() +
                                                 " isn't a cache file this user wrote; removing it"});
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Disk);

  // A symbolic link is never followed: the link goes, a fresh file comes.
  fs::path elsewhere = dir / "elsewhere.cwasm";
  fs::rename(file, elsewhere);
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Compiled);
  EXPECT_EQ(log.take(), std::vector<std::string>{"vesk_runtime::engine vesk: a cached module couldn't be opened (Too many levels "
                                                 "of symbolic links); removing " + file.string()});
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Disk);

  // Shorter than a seal: removed without a word.
  testkit::write_file(file, std::string(31, 'x'));
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Compiled);
  EXPECT_TRUE(log.take().empty());

  // Another key: every file fails its seal once and is replaced.
  RuntimeConfig config;
  config.cache_key = std::vector<uint8_t>(32, 7);
  set_runtime_config(config);
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Compiled);
  EXPECT_EQ(log.take().size(), 1u);
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Disk);
  set_runtime_config(RuntimeConfig{});
}

// The seal is RFC 2104's HMAC over SHA-256, the same whether the file is
// read in one piece or several: RFC 4231's second case, and files whose
// bodies end on either side of the reader's 256 KiB parts, intact and with
// one bit changed anywhere.
TEST(Engine, SealsHoldAcrossTheReadersParts) {
  const std::string jefe = "Jefe";
  const std::string text = "what do ya want for nothing?";
  auto mac = detail::hmac_sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jefe.data()), jefe.size()),
                                 text.substr(0, 9), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()) + 9,
                                                                             text.size() - 9));
  EXPECT_EQ(detail::hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  testkit::TempDir dir;
  const std::vector<uint8_t> key(32, 3);
  const std::string digest(64, 'a');
  constexpr size_t part = 256 * 1024;
  for (size_t size : {size_t{0}, size_t{1}, part - 33, part - 32, part - 31, part, part + 1, 3 * part + 17}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> body(size);
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 131 + 7);
    const std::vector<uint8_t> sealed = detail::seal_module(key, digest, body);
    fs::path file = dir / "m.cwasm";
    auto write = [&](const std::vector<uint8_t>& bytes) {
      testkit::write_file(file, std::string(bytes.begin(), bytes.end()));
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    };
    write(sealed);
    auto read = detail::read_cache_file(file, key, digest);
    auto* found = std::get_if<detail::CacheFileRead::Body>(&read.value);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bytes, body);
    EXPECT_TRUE(std::holds_alternative<detail::CacheFileRead::BadSeal>(
        detail::read_cache_file(file, key, std::string(63, 'a') + "b").value));
    for (size_t at : {size_t{0}, size / 2, part - 1, part, size - 1, size, sealed.size() - 1}) {
      if (at >= sealed.size()) continue;
      std::vector<uint8_t> changed = sealed;
      changed[at] ^= 0x10;
      write(changed);
      EXPECT_TRUE(std::holds_alternative<detail::CacheFileRead::BadSeal>(detail::read_cache_file(file, key, digest).value))
          << "byte " << at;
    }
  }
}

TEST(Engine, AnotherEnginesFileNeverLoads) {
  testkit::TempDir dir;
  fs::path folder = dir / "cache";
  fs::create_directory(folder);
  auto bytes = module_numbered(41);
  const wasm::Engine& ours = **engine_for_kind(EngineKind::Main);
  wasm::Config other_config = ours.config();
  other_config.canonicalize_nans = false;
  wasm::Engine other(other_config);
  ASSERT_NE(other.fingerprint_hash(), ours.fingerprint_hash());
  auto compiled = wasm::Module::compile(other, bytes);
  ASSERT_TRUE(compiled);
  std::vector<uint8_t> sealed = detail::seal_module({}, hex_of(bytes), compiled->serialize());
  // Under its own name it is not even opened; validly sealed under ours,
  // the engine refuses it and it is replaced.
  fs::path theirs = folder / module_cache_name(other, hex_of(bytes));
  testkit::write_file(theirs, std::string(sealed.begin(), sealed.end()));
  fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Compiled);
  testkit::write_file(cache_path(folder, bytes), std::string(sealed.begin(), sealed.end()));
  fs::permissions(cache_path(folder, bytes), fs::perms::owner_read | fs::perms::owner_write);
  LogLines log;
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Compiled);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("vesk_runtime::engine vesk: a cached module didn't load (")) << lines[0];
  EXPECT_EQ(compile_outcome(folder, bytes), CacheOutcome::Disk);

  // Pruning keeps the wanted file of this engine, removes the other
  // engine's file of the same module and every unwanted one, and leaves
  // temporary files and other names alone.
  testkit::write_file(folder / ("." + cache_path(folder, bytes).filename().string() + ".1-2.atomic-tmp"), "x");
  testkit::write_file(folder / "notes.txt", "x");
  testkit::write_file(folder / "0000-0000000000000000.cwasm", "x");
  EXPECT_EQ(prune_module_cache(folder, {"sha256:" + hex_of(bytes)}), 2u);
  EXPECT_TRUE(fs::exists(cache_path(folder, bytes)));
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_EQ(prune_module_cache(folder, {}), 1u);
}

TEST(Engine, TheFolderMustBeTheUsersOwn) {
  testkit::TempDir dir;
  auto bytes = module_numbered(42);
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  LogLines log;
  EXPECT_EQ(compile_outcome(dir / "link", bytes), CacheOutcome::Compiled);
  EXPECT_EQ(log.take(), std::vector<std::string>{"vesk_runtime::engine vesk: " + (dir / "link").string() +
                                                 " isn't a folder of this user's; compiled modules won't be cached"});
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  // Pruning goes through no link either.
  testkit::write_file(dir / "real" / "x.cwasm", "x");
  EXPECT_EQ(prune_module_cache(dir / "link", {}), 0u);
  EXPECT_EQ(prune_module_cache(dir / "real", {}), 1u);
  // A folder others may read is made private and used.
  fs::permissions(dir / "real", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read);
  EXPECT_EQ(compile_outcome(dir / "real", bytes), CacheOutcome::Compiled);
  EXPECT_EQ(fs::status(dir / "real").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(cache_path(dir / "real", bytes)));
}

TEST(EpochTicker, TicksOnlyWhileDemandedAndNeverFasterThanItsPeriod) {
  const wasm::Engine& engine = **engine_for_kind(EngineKind::Main);
  const uint64_t before = engine.epoch();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(engine.epoch(), before) << "ticks without demand";
  auto start = std::chrono::steady_clock::now();
  raise_ticker_demand();
  // A call of about 35 ms: three ticks (10, 20, 30 ms) at the earliest
  // after 30 ms, then at most one more after demand falls.
  while (engine.epoch() - before < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto three_ticks = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_until(start + std::chrono::milliseconds(35));
  lower_ticker_demand();
  const uint64_t at_lower = engine.epoch() - before;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const uint64_t ticks = engine.epoch() - before;
  EXPECT_GE(three_ticks, std::chrono::milliseconds(29));
  EXPECT_GE(ticks, 3u);
  EXPECT_LE(ticks, at_lower + 1) << "kept ticking after demand fell";
  // On an unloaded machine that is four at most; a loaded one only ticks later.
  if (three_ticks <= std::chrono::milliseconds(35)) {
    EXPECT_LE(ticks, 4u);
  }
  // Idle: a second without demand, no tick at all.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(engine.epoch() - before, ticks);
  // A lower without a raise leaves demand at zero.
  lower_ticker_demand();
  EXPECT_EQ(detail::ticker_demand(), 0u);
}

}  // namespace
}  // namespace vesk
