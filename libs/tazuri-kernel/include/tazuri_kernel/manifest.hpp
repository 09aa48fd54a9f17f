// The manifest text of an installed program: what it is, which image it
// is, and what it may do, one line per value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <tazuri_zq/image.hpp>

namespace tazuri_kernel {

struct ManifestAsset {
  std::string first;
  std::string second;
  std::uint64_t number = 0;
};

struct ManifestPublisher {
  std::string publisher;
  std::string claim;
  std::vector<std::uint8_t> claim_bytes;
};

struct ProgramManifest {
  std::string name;
  std::string version;
  std::string digest;
  std::string kid;
  std::vector<std::uint8_t> signature;
  std::string summary;
  std::string world;  // left out when empty
  std::vector<ManifestAsset> assets;
  std::string mount;  // left out when empty
  std::vector<std::string> actors;
  std::vector<tazuri_zq::OwnerEntry> owner;
  std::optional<ManifestPublisher> publisher;
  std::uint64_t size = 0;
  bool gpu = false;
};

// The file's text, or the sentence naming the first value that holds a
// character no line of the file may hold.
std::expected<std::string, std::string> program_manifest_text(const ProgramManifest& manifest);

}  // namespace tazuri_kernel
