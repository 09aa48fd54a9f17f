// For whom the machine file system acts and what it may touch: the scope
// links a run carries, the identity at the chain's end, and the one check
// made before every access.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tazuri_kernel/errors.hpp>
#include <tazuri_kernel/paths.hpp>
#include <tazuri_kernel/sites.hpp>

namespace tazuri_kernel {

struct Identity {
  std::string name;
  std::string home;  // the home-folder test applies only to "/x..." longer than one byte
  std::optional<std::string> second_name;
  bool no_srv = false;  // new paths under "/srv/" may not be made
};

// Zero or more scope links, each of which must allow, then no identity (the
// machine itself) or an identity.
struct ScopeChain {
  std::vector<FsScope> links;
  std::optional<Identity> identity;

  bool acts_for_machine() const { return links.empty() && !identity; }
};

// `scope` must be in the normal form normalize_scope_list leaves.
bool scope_allows(const FsScope& scope, std::string_view path, bool write);
bool scope_reaches_below(const FsScope& scope, std::string_view folder);
[[nodiscard]] std::expected<void, FsError> scope_check(const ScopeChain& chain, std::string_view path, bool write,
                                                       const NodeRecord* record);
bool in_home_folder(const ScopeChain& chain, std::string_view path);
bool may_create_here(const ScopeChain& chain, std::string_view path);
bool record_allows(const ScopeChain& chain, const NodeRecord& record, bool write);
// ("/a", "c") for "/a/b/../c"; ("/", "/") for the root.
std::pair<std::string, std::string> split_parent_name(std::string_view path);

// Whether a name may stand as a node's owner: 1 to 160 bytes of 0x21-0x7E.
bool owner_name_in_form(std::string_view name);

}  // namespace tazuri_kernel
