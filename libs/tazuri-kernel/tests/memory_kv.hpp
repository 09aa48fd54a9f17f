// An in-memory machine disk for tests: a map of keys to bytes that logs
// every call and fails the calls a test asks it to.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tazuri_kernel/disk_kv.hpp>

namespace kernel_test {

// Keeps a key-value disk in a std::map and lets a test script its failures. The three overridden
// calls log themselves first, then look for an injected failure, and only then touch the map, so a
// refused call still shows in the log and leaves the stored bytes alone. Tests also reach the
// fields directly, and the helpers that read or plant values add nothing to the log.
class MemoryKv : public tazuri_kernel::DiskKv {
public:
  std::expected<std::optional<tazuri_kernel::KvBytes>, tazuri_kernel::KvReadFailure> get(std::string_view key) override {
    calls.push_back("get " + std::string(key));
    // A failure set for a key hides any stored value and stays in force until the test erases it.
    if (auto f = get_failures.find(std::string(key)); f != get_failures.end()) return std::unexpected(f->second);
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<tazuri_kernel::KvBytes>();
    return std::optional<tazuri_kernel::KvBytes>(it->second);
  }

  std::expected<void, std::string> set(std::string_view key, std::span<const std::uint8_t> value) override {
    calls.push_back("set " + std::string(key));
    if (set_failure) return std::unexpected(*set_failure);
    if (auto f = set_failures.find(std::string(key)); f != set_failures.end()) return std::unexpected(f->second);
    // The countdown moves only on sets that got past the two checks above. With 2, two sets
    // succeed and the third finds 0, fails and clears the field.
    if (fail_set_in && (*fail_set_in)-- == 0) {
      fail_set_in.reset();
      return std::unexpected(std::string("kv_io: injected"));
    }
    values[std::string(key)] = tazuri_kernel::KvBytes(value.begin(), value.end());
    return {};
  }

  std::expected<void, std::string> remove(std::string_view key) override {
    calls.push_back("remove " + std::string(key));
    if (remove_failure) return std::unexpected(*remove_failure);
    // Removing an absent key succeeds, since erase by key ignores a miss.
    values.erase(std::string(key));
    return {};
  }

  std::map<std::string, tazuri_kernel::KvBytes> values;
  std::map<std::string, tazuri_kernel::KvReadFailure> get_failures;
  std::optional<std::string> set_failure;
  std::map<std::string, std::string> set_failures;  // by key
  std::optional<int> fail_set_in;                    // 0: the next set fails, once
  std::optional<std::string> remove_failure;
  std::vector<std::string> calls;

  std::string text(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string("<absent>") : std::string(it->second.begin(), it->second.end());
  }
  void put(const std::string& key, std::string_view text) { values[key] = tazuri_kernel::KvBytes(text.begin(), text.end()); }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    // The prefix is matched against verb and key together, so "get b:" counts block reads and
    // "set" counts all writes.
    for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

}  // namespace kernel_test
