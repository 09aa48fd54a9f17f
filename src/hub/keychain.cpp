// The keychain through the desktop's Secret Service.
#include "hub/keychain.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace tolvane::hub {
namespace {

// Keeps secrets in the desktop's Secret Service through libsecret's blocking calls. An entry is
// found by its service and account attributes; the schema's name takes no part in the match. Read,
// write and delete report failure alike: a GError becomes a text naming the operation and the
// account. The account builders decide the layout, one entry per host for the account token and
// one per host and slug for a workspace token.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.tolvane.Hub",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes over the error and frees it, so it must not be used afterwards; null gives "unknown
// error".
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<Secret>, std::string> keychain_read(std::string_view account) {
  // The C interface needs zero-terminated text, which a string_view does not promise.
  std::string name(account);
  std::string service(keychain_service);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                             name.c_str(), nullptr);
  // A lookup returns null both on failure and when nothing is stored, so the error is checked
  // first.
  if (error) return std::unexpected(fmt::format("keychain read {}: {}", account, take_message(error)));
  if (!found) return std::optional<Secret>();
  std::string value(found);
  // `value` holds its own copy by now; libsecret's buffer needs libsecret's own free.
  secret_password_free(found);
  if (::base::trim_white_space(value).empty()) return std::optional<Secret>();
  return std::optional<Secret>(Secret(std::move(value)));
}

std::expected<void, std::string> keychain_write(std::string_view account, const Secret& secret) {
  std::string name(account);
  std::string service(keychain_service);
  std::string label = fmt::format("{} {}", keychain_service, account);
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.reveal().c_str(), nullptr, &error, "service", service.c_str(),
                                           "account", name.c_str(), nullptr);
  // A refusal without a GError is still a failure and reads "unknown error".
  if (error || !ok) return std::unexpected(fmt::format("keychain write {}: {}", account, take_message(error)));
  return {};
}

std::expected<void, std::string> keychain_delete(std::string_view account) {
  std::string name(account);
  std::string service(keychain_service);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", name.c_str(),
                             nullptr);
  // Nothing to clear is not an error here: the entry is gone either way.
  if (error) return std::unexpected(fmt::format("keychain delete {}: {}", account, take_message(error)));
  return {};
}

std::string primary_account(std::string_view host) { return fmt::format("primary:{}", host); }

std::string morvale_account(std::string_view host, std::string_view slug) {
  return fmt::format("morvale3:{}/{}", host, slug);
}

// Host "hub.example" and slug "alpha" clear morvale:hub.example/alpha, morvale2:hub.example/alpha
// and morvale3:hub.example/alpha in turn; a failure on the first two does not stop the third.
std::expected<void, std::string> keychain_accounts(std::string_view host, std::string_view slug) {
  (void)keychain_delete(fmt::format("morvale:{}/{}", host, slug));
  (void)keychain_delete(fmt::format("morvale2:{}/{}", host, slug));
  return keychain_delete(morvale_account(host, slug));
}

std::expected<void, std::string> keychain_store_morvale(std::string_view host, std::string_view slug,
                                                        const Secret& token) {
  return keychain_write(morvale_account(host, slug), token);
}

}  // namespace tolvane::hub
