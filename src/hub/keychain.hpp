// The hub's tokens in the desktop keychain (service "tolvane-hub", one
// account per token): the only place they are kept between runs. The calls
// block on the session bus: hub threads only, never the UI thread.
#pragma once

#include "hub/http.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::hub {

inline constexpr std::string_view keychain_service = "tolvane-hub";

// The stored secret when there is one that is not blank (kept as stored),
// none when there is none; the error "keychain read {account}: {why}".
std::expected<std::optional<Secret>, std::string> keychain_read(std::string_view account);
// Stores the secret, replacing an old one; "keychain write {account}: {why}".
std::expected<void, std::string> keychain_write(std::string_view account, const Secret& secret);
// Deletes the entry; a missing one counts as deleted; "keychain delete
// {account}: {why}".
std::expected<void, std::string> keychain_delete(std::string_view account);

// The account of the hub's account token: "primary:" + host.
std::string primary_account(std::string_view host);
// The account of a workspace token: "morvale3:{host}/{slug}".
std::string morvale_account(std::string_view host, std::string_view slug);

// Deletes the three workspace accounts of a host and slug (the two older
// forms "morvale:" and "morvale2:" first, their results ignored); the
// result of the current form's deletion.
std::expected<void, std::string> keychain_accounts(std::string_view host, std::string_view slug);
// Stores a workspace token under its current account.
std::expected<void, std::string> keychain_store_morvale(std::string_view host, std::string_view slug,
                                                        const Secret& token);

}  // namespace tolvane::hub
