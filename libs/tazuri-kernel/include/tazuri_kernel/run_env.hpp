// What a run's environment says about the run: the sites it may reach, the
// files it may touch and who it writes as. The kernel sets these entries;
// the host takes them out before the run sees its environment, and refuses
// a run whose allowance it cannot read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tazuri_kernel/sites.hpp>

namespace tazuri_kernel {

using EnvList = std::vector<std::pair<std::string, std::string>>;

enum class RunKind : std::uint8_t { Program = 0, App = 1, Service = 2 };

// Removes every TAZURI_NET_SITES entry; none gives no sites, one is read,
// two or more are refused. The refusal is a sentence for the person who
// started the run.
std::expected<std::vector<Site>, std::string> take_net_sites_env(EnvList& env, RunKind kind);
EnvList strip_net_sites_env(const EnvList& env);
// "tcp=NAME:PORT udp=NAME:PORT ...", normalised.
std::expected<std::vector<Site>, std::string> parse_net_sites(std::string_view value);

// Removes every TAZURI_FS_SCOPE entry; none gives no scope.
std::expected<std::optional<FsScope>, std::string> take_fs_scope_env(EnvList& env);
// "MODE=PATH ..." with percent-encoded paths, normalised.
std::expected<FsScope, std::string> parse_fs_scope(std::string_view value);

struct WritesAs {
  enum class Kind : std::uint8_t { Owner, Guest } kind = Kind::Owner;
  std::string name;  // Guest only
  std::string path;  // Guest only: absolute, normal form, not "/"
  bool read_only = false;
  bool operator==(const WritesAs&) const = default;
};

// Removes every TAZURI_WRITES_AS entry and reads the last one.
std::expected<std::optional<WritesAs>, std::string> take_writes_as_env(EnvList& env);
// "owner" or "guest ro|rw NAME PATH".
std::optional<WritesAs> parse_writes_as(std::string_view text);

}  // namespace tazuri_kernel
