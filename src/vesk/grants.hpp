// The person's yeses to vesk builds: what a build asks for, what this host
// can give of it, the digest of what was shown, and `grants.json`, which
// keeps them between runs. Touched only on the UI thread.
#pragma once

#include <vesk/manifest.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tolvane {

struct GrantRecord {
  std::string source;  // "folder:<path>" or "host:<id>"
  std::string slug;
  std::string digest;  // the consent digest
  std::vector<std::string> capabilities;
  std::vector<std::string> host_calls;   // "hostCalls"
  std::vector<std::string> image_hosts;  // "imageHosts"
  std::string granted_at;                // "grantedAt", RFC 3339 UTC
  std::vector<std::string> granted;
  std::vector<std::string> granted_verbs;  // "grantedVerbs"
  std::string title;
  friend bool operator==(const GrantRecord&, const GrantRecord&) = default;
};

struct GrantsFile {
  uint32_t version = 1;
  std::vector<GrantRecord> grants;
};

// What the host keeps: the records oldest first, where they live, and
// whether the file found at start was unusable (moved aside at the next
// write).
struct GrantsState {
  std::vector<GrantRecord> records;
  std::filesystem::path path;
  bool set_aside_on_next_write = false;
};

// A `grants.json` is never read past this, and never written past it.
inline constexpr uint64_t grants_file_cap = 4194304;  // 4 MiB

struct VeskRequirements {
  vesk::CapabilitySet capabilities;
  std::set<std::string> host_calls;   // as written
  std::set<std::string> image_hosts;  // ASCII lower-cased
};
struct ServableRequirements {
  vesk::CapabilitySet capabilities;
  std::set<std::string> host_calls;  // only with HOST_CALL
};

bool host_serves(vesk::VeskCapability capability);
VeskRequirements manifest_requirements(const vesk::Manifest& manifest);
ServableRequirements servable_requirements(const VeskRequirements& requirements);
// "sha256:" and the hex SHA-256 of the four-line consent text.
std::string consent_digest(const VeskRequirements& requirements);

// The record a yes to this build writes (`granted_at` left empty).
GrantRecord make_grant_record(std::string source, const vesk::Manifest& manifest);

// The file's text: pretty JSON, `version` then `grants`, every field.
std::string grants_file_text(const std::vector<GrantRecord>& records);
// Reads the file's text; the reader's message on failure.
[[nodiscard]] std::expected<GrantsFile, std::string> grants_file_read(std::string_view text);

// Loads `grants.json` at start; never fails, never writes.
GrantsState load_grants(const std::filesystem::path& path);
// Applies one yes (at most eight records per source and slug) and saves.
void record_grant(GrantsState& state, GrantRecord record,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Writes the whole list; false when it couldn't (logged).
bool save_grants(GrantsState& state);

// RFC 3339 UTC to whole seconds with Z.
std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point when);

}  // namespace tolvane
