// A vesk's manifest, `vesk.json`: the record, its strict reading, the
// capability words it declares and the rules it must pass before anything
// is compiled, installed or run.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "strict_json/strict_json.hpp"

namespace vesk {

// ------------------------------------------------------------------ record
// Members are in the order of the manifest's keys, which also fixes the
// array form: a JSON array whose values stand for the members in order.

struct CanvasSpec {
  int64_t width = 0;
  int64_t height = 0;
  std::optional<std::string> aspect;
};

struct Brand {
  std::optional<std::string> icon;
  std::optional<std::vector<std::string>> assets;
};

struct Limits {
  std::optional<int64_t> max_memory_mb;  // "maxMemoryMb"
  std::optional<int64_t> max_fuel;       // "maxFuel"
};

struct Mount {
  std::string kind;
  std::optional<std::string> label;
  std::optional<std::string> icon;
  std::optional<std::string> title;
  std::optional<std::string> command;
  std::optional<std::string> args;
  std::optional<std::string> desc;
  std::optional<int64_t> order;
};

struct Storage {
  std::optional<std::string> kv;
  std::optional<std::string> fs;
};

inline constexpr std::string_view HOST_ABI_NAME = "vesk-abi/1";

struct Manifest {
  std::string slug;
  std::string version;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::string abi_version{HOST_ABI_NAME};          // "abiVersion"
  std::optional<std::string> runtime_kind;         // "runtimeKind"
  std::vector<std::string> capabilities;
  std::optional<std::vector<std::string>> host_calls;   // "hostCalls"
  std::optional<std::vector<std::string>> image_hosts;  // "imageHosts"
  std::optional<Storage> storage;
  std::optional<CanvasSpec> canvas;
  std::optional<Brand> brand;
  std::optional<Limits> limits;
  std::optional<std::vector<Mount>> mounts;
  std::optional<nlohmann::json> server_module;  // "serverModule", never JSON null
};

// A reading error: what is wrong, with its line and column.
using ReadError = strict_json::JsonError;

// Reads the complete bytes of a `vesk.json`. Only the shape is checked:
// JSON syntax, value types, repeated known keys, nesting (127 arrays and
// objects open at once, values of unknown keys not counted) and trailing
// text. Unknown keys are skipped without being built. No size limit: the
// caller bounds the input.
[[nodiscard]] std::expected<Manifest, ReadError> read_manifest(std::string_view bytes);

// ------------------------------------------------------------ capabilities

enum class VeskCapability : uint8_t {
  Canvas = 0,
  Image = 1,
  InputKeyboard = 2,
  InputPointer = 3,
  InputGamepad = 4,
  Audio = 5,
  Randomness = 6,
  Wallclock = 7,
  StorageKv = 8,
  StorageFs = 9,
  HostCall = 10,
  ServerLogic = 11,
  Realtime = 12,
  Ai = 13,
  PostMessage = 14,
  Notify = 15,
  OpenUrl = 16,
  SetEmbed = 17,
  Unknown = 255,
};

// The word of a capability ("CANVAS", …); empty for Unknown.
std::string_view capability_word(VeskCapability capability);

// A set of known capabilities, iterated in ascending order.
class CapabilitySet {
 public:
  CapabilitySet() = default;
  CapabilitySet(std::initializer_list<VeskCapability> values) {
    for (VeskCapability v : values) insert(v);
  }
  void insert(VeskCapability c) {
    if (static_cast<uint8_t>(c) < 32) bits_ |= 1u << static_cast<uint8_t>(c);
  }
  bool contains(VeskCapability c) const {
    return static_cast<uint8_t>(c) < 32 && (bits_ >> static_cast<uint8_t>(c) & 1u) != 0;
  }
  bool empty() const { return bits_ == 0; }
  std::vector<VeskCapability> values() const;
  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;

 private:
  uint32_t bits_ = 0;
};

// Trims Unicode white space, upper-cases fully and compares with the
// eighteen words; Unknown when none matches.
VeskCapability capability_from_name(std::string_view name);
// The known capabilities of the manifest's `capabilities` (unknown words
// are the validator's to report).
CapabilitySet manifest_capabilities(const Manifest& manifest);
// SERVER_LOGIC among the capabilities, or a `serverModule` block.
bool declares_server_logic(const Manifest& manifest);

// -------------------------------------------------------------- validation

enum class MountKind : uint8_t { Embed = 0, Nav = 1, Route = 2, Settings = 3, Slash = 4, Pin = 5, Unknown = 255 };
enum class StorageScope : uint8_t { Install = 0, User = 1, Room = 2, Unknown = 255 };

// Trimmed and lower-cased, then compared with the words.
MountKind mount_kind_from_name(std::string_view name);
StorageScope storage_scope_from_name(std::string_view name);

// Every problem of the manifest as one text, in the fixed order of the
// rules; empty when it is acceptable. Pure: reads no file, no setting.
std::vector<std::string> validate_manifest(const Manifest& manifest);

struct CanvasSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const CanvasSize&, const CanvasSize&) = default;
};
// 480 × 480 without a canvas block; else each side below 1 is 480 and any
// other is capped at 4096.
CanvasSize manifest_canvas_size(const Manifest& manifest);

}  // namespace vesk
