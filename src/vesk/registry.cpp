// Registry calls over gRPC, the install of a pulled vesk and the listing.
#include "vesk/registry.hpp"

#include <grpcpp/grpcpp.h>

#include <base/atomic_file.hpp>
#include <base/hex.hpp>
#include <base/sha256.hpp>
#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <vesk/bundle.hpp>

#include "base/host.hpp"
#include "vesk/grants.hpp"
#include "vesk_registry.grpc.pb.h"

namespace tolvane {
namespace fs = std::filesystem;
namespace pb = nuvix::common::vesk::v1;

namespace {

// Talks to the catalog over gRPC and turns the answers into listings and installed vesks. Each
// call goes through make_stub, which vets the door's address and the header values, and
// prepare_context, which sets the deadline and the sign-in metadata. Listing asks for the
// workspace scope, then the public one, keeps at most 500 entries of each and sends one event per
// scope. Installing pulls a vesk into memory, checks its digests and prepares it before the disk
// is touched, and writes install.json last. Failures come back as readable sentences.
constexpr size_t max_listed = 500;

// Control characters such as a line break are refused because they would break up a header; tab
// and bytes from 0x80 up pass, and so does an empty value.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return false;
  return true;
}

// Maps the status code alone; the server's own message is dropped. gRPC also reports
// RESOURCE_EXHAUSTED when a response is larger than the channel's receive limit, hence the two
// causes in that text.
std::string status_text(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "the catalog took too long to answer; try again";
    case grpc::StatusCode::NOT_FOUND: return "that vesk isn't in the catalog any more";
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return "dravik didn't accept this computer's sign-in — sign in again in settings (⌘,)";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "the catalog is busy, or that vesk is too big to fetch";
    case grpc::StatusCode::UNIMPLEMENTED: return "this dravik doesn't offer vesks yet";
    default: return "tolvane couldn't reach the catalog; try again in a moment";
  }
}

// A channel to the door: TLS with the system's roots for https; plain
// text only to this computer, so the token never crosses a network bare.
std::expected<std::unique_ptr<pb::VeskRegistry::Stub>, std::string> make_stub(const RegistryConnection& c) {
  if (!header_safe("Bearer " + c.token)) return std::unexpected("the sign-in token has characters a header cannot carry");
  if (!header_safe(c.morvale_id)) return std::unexpected("the Morvale's id has characters a header cannot carry");
  const size_t scheme_end = c.door.find("://");
  if (scheme_end == std::string::npos) return std::unexpected("tolvane couldn't reach the catalog; try again in a moment");
  const std::string scheme = c.door.substr(0, scheme_end);
  std::string authority = c.door.substr(scheme_end + 3);
  if (auto slash = authority.find('/'); slash != std::string::npos) authority.resize(slash);
  std::string host = authority;
  // An IPv6 address has colons of its own, so it is cut after the closing bracket: "[::1]:50"
  // gives "[::1]". Other hosts are cut at the last colon.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (scheme == "https") {
    credentials = grpc::SslCredentials(grpc::SslCredentialsOptions());
    if (!credentials) return std::unexpected("TLS for the catalog: no trusted roots");
    if (authority.find(':') == std::string::npos) authority += ":443";
  } else if (is_loopback_host(host)) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    return std::unexpected("the catalog's address isn't https, so tolvane won't send the sign-in there");
  }
  grpc::ChannelArguments args;
  // A pulled module arrives whole in a single message, and gRPC's default receive limit is only 4
  // MB.
  args.SetMaxReceiveMessageSize(registry_max_message);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  // Reconnect attempts may take at most 10 s each; the call's own
  // deadline bounds the whole wait.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
  // Creating the channel doesn't connect yet, so an unreachable catalog shows up as the status of
  // the first call, not as an error from here.
  auto channel = grpc::CreateCustomChannel(authority, credentials, args);
  return pb::VeskRegistry::NewStub(channel);
}

// The deadline is a fixed point in time and so covers connecting as well as the answer. A
// ClientContext serves one call only, so each call needs a new one prepared here.
void prepare_context(grpc::ClientContext& context, const RegistryConnection& c, std::chrono::seconds deadline) {
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  context.AddMetadata("authorization", "Bearer " + c.token);
  context.AddMetadata("morvale-id", c.morvale_id);
}

// The length is 7 characters of prefix and 64 hex digits, 71 in all. Upper-case hex passes, so
// callers lower it before comparing or storing; the prefix itself must be lower case.
bool is_digest(std::string_view text) {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (char c : text.substr(7))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Looks at what follows the last dot, in any case: "a.b.WASM" counts, while a file named just
// ".wasm" doesn't.
bool has_wasm_extension(const fs::path& name) {
  const std::string text = name.filename().string();
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return lower_ascii(text.substr(dot + 1)) == "wasm";
}

std::span<const uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Entries with a blank repository are skipped and don't use up the limit. An entry whose manifest
// is too large or can't be read is still listed, with its raw text but no parsed manifest.
std::vector<CatalogEntry> read_entries(const pb::ListVesksResponse& response) {
  std::vector<CatalogEntry> out;
  for (const auto& vesk : response.vesks()) {
    if (out.size() >= max_listed) break;
    if (base::trim_white_space(vesk.repository()).empty()) continue;
    CatalogEntry entry;
    entry.repository = vesk.repository();
    entry.version = vesk.version();
    entry.manifest_json = vesk.manifest_json();
    if (entry.manifest_json.size() <= vesk::MANIFEST_LIMIT)
      if (auto manifest = vesk::read_manifest(entry.manifest_json)) entry.manifest = std::move(*manifest);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// Copies the response without checking it; install_pulled_vesk compares the digests. It blocks for
// up to 120 seconds.
std::expected<PulledVesk, std::string> registry_pull(const RegistryConnection& connection, bool is_public,
                                                     const std::string& repository, const std::string& reference) {
  auto stub = make_stub(connection);
  if (!stub) return std::unexpected(stub.error());
  pb::PullVeskRequest request;
  request.set_scope(is_public ? pb::REGISTRY_SCOPE_PUBLIC : pb::REGISTRY_SCOPE_WORKSPACE);
  request.set_repository(repository);
  request.set_reference(reference);
  grpc::ClientContext context;
  prepare_context(context, connection, std::chrono::seconds(120));
  pb::PullVeskResponse response;
  auto status = (*stub)->PullVesk(&context, request, &response);
  if (!status.ok()) return std::unexpected(status_text(status));
  return PulledVesk{response.repository(), response.reference(),   response.manifest_digest(),
                    response.config(),     response.config_digest(), response.wasm(),
                    response.wasm_digest(), response.server_wasm(), response.server_wasm_digest()};
}

// Slot 0 is the workspace and slot 1 the public catalog, an order list_registry relies on. The
// calls run one after the other with 20 seconds each, so the whole can take about 40. One scope
// failing leaves the other's result intact, but a failed stub fills both slots with the same
// error.
std::array<std::expected<ListedScope, std::string>, 2> registry_list(const RegistryConnection& connection) {
  auto stub = make_stub(connection);
  if (!stub) return {std::unexpected(stub.error()), std::unexpected(stub.error())};
  // Placeholder errors; the loop below overwrites both slots.
  std::array<std::expected<ListedScope, std::string>, 2> out{std::unexpected(std::string()),
                                                             std::unexpected(std::string())};
  for (int i = 0; i < 2; ++i) {
    pb::ListVesksRequest request;
    request.set_scope(i == 0 ? pb::REGISTRY_SCOPE_WORKSPACE : pb::REGISTRY_SCOPE_PUBLIC);
    grpc::ClientContext context;
    prepare_context(context, connection, std::chrono::seconds(20));
    pb::ListVesksResponse response;
    auto status = (*stub)->ListVesks(&context, request, &response);
    if (!status.ok()) {
      out[i] = std::unexpected(status_text(status));
      continue;
    }
    out[i] = ListedScope{read_entries(response), response.catalog_label(), response.configured()};
  }
  return out;
}

// Builds a folder name from a scope, a readable part and a hash, using only lower-case letters,
// digits and dashes. For the workspace repository "team/My_Notes!", the last part becomes
// "my-notes-", is trimmed to "my-notes", and gives "workspace-my-notes-" and 12 hex digits. The
// same scope and repository give the same name, so a later install lands in the same folder.
std::string install_folder_name(bool is_public, std::string_view repository) {
  const std::string scope = is_public ? "public" : "workspace";
  const size_t slash = repository.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? repository : repository.substr(slash + 1);
  std::string name;
  size_t taken = 0;
  // Counts code points, not bytes, and stops after 40. Each one outside A-Z, a-z and 0-9 turns
  // into a single dash, so no slash or dot gets through.
  for (size_t at = 0; at < last.size() && taken < 40; ++taken) {
    auto c = base::decode_utf8(last, at);
    at += c.length;
    if (c.code_point >= 'A' && c.code_point <= 'Z') name += static_cast<char>(c.code_point - 'A' + 'a');
    else if ((c.code_point >= 'a' && c.code_point <= 'z') || (c.code_point >= '0' && c.code_point <= '9'))
      name += static_cast<char>(c.code_point);
    else name += '-';
  }
  while (!name.empty() && name.front() == '-') name.erase(name.begin());
  while (!name.empty() && name.back() == '-') name.pop_back();
  // A last part with no usable character, such as "!!!", is trimmed away entirely.
  if (name.empty()) name = "vesk";
  // The hash covers the scope and the full repository, so "a/notes" and "b/notes" get separate
  // folders though their readable parts match. Six bytes make the 12 hex digits.
  const auto digest = base::sha256(scope + "\n" + std::string(repository));
  return scope + "-" + name + "-" + base::hex_lower(std::span(digest).first(6));
}

// Everything up to the folder's creation works in memory, so a vesk that fails a check leaves an
// earlier install untouched. After that point a failure returns at once and undoes nothing.
std::expected<InstalledVesk, std::string> install_pulled_vesk(const fs::path& installed, bool is_public,
                                                              const std::string& repository, const PulledVesk& p,
                                                              std::chrono::system_clock::time_point now) {
  if (p.repository != repository) return std::unexpected("the catalog sent a different vesk from the one asked for");
  // Only the form of this digest is checked; it is kept in the install record.
  if (!is_digest(p.manifest_digest)) return std::unexpected("the catalog didn't say which published version this is");
  if (!is_digest(p.config_digest) || lower_ascii(p.config_digest) != vesk::sha256_digest_hex(as_bytes(p.config)))
    return std::unexpected("its description didn't arrive intact");
  if (!is_digest(p.wasm_digest) || lower_ascii(p.wasm_digest) != vesk::sha256_digest_hex(as_bytes(p.wasm)))
    return std::unexpected("it didn't arrive intact");
  // Either field being set is enough to refuse.
  if (!p.server_wasm.empty() || !p.server_wasm_digest.empty())
    return std::unexpected("it keeps its rules on a server, which tolvane can't run");
  auto prepared = vesk::prepare_vesk(as_bytes(p.config), as_bytes(p.wasm), {}, p.wasm_digest,
                                     vesk::BundleOrigin{vesk::BundleOrigin::Pulled{repository}});
  if (!prepared) return std::unexpected(prepared.error().text());
  const vesk::Manifest manifest = std::move(prepared->manifest);
  // Also refuses a vesk whose manifest declares server logic although no server module came with
  // it.
  if (vesk::manifest_capabilities(manifest).contains(vesk::VeskCapability::ServerLogic))
    return std::unexpected("it keeps its rules on a server, which tolvane can't run");

  auto saving_failed = [](const std::string& why) {
    return std::unexpected("it couldn't be saved on this computer: " + why);
  };
  // The slug passed the manifest rules ([a-z][a-z0-9-]*), so the module's
  // name stays inside the folder; the folder name is made, never taken.
  const fs::path folder = installed / install_folder_name(is_public, repository);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return saving_failed(error.message());
  // An install cut short by a crash leaves its temporary files behind.
  base::remove_stale_atomic_temporaries(folder);
  const std::string module_name = manifest.slug + ".wasm";
  fs::directory_iterator it(folder, error);
  if (error) return saving_failed(error.message());
  // Clears out modules left under another name: if the slug changed from "old" to "new",
  // "old.wasm" is removed and "new.wasm" is kept.
  for (const auto& entry : it) {
    const fs::path name = entry.path().filename();
    // Has its own error code, so an entry whose type can't be read is skipped and doesn't fail the
    // install.
    std::error_code kind_error;
    if (!has_wasm_extension(name) || name == module_name || !entry.is_regular_file(kind_error)) continue;
    fs::remove(entry.path(), error);
    if (error) return saving_failed(error.message());
  }
  if (auto w = file_matches_bytes(folder / module_name, as_bytes(p.wasm)); !w) return saving_failed(w.error());
  if (auto w = file_matches_bytes(folder / "vesk.json", as_bytes(p.config)); !w) return saving_failed(w.error());
  InstallRecord record{manifest.slug,
                       manifest.title,
                       is_public ? "public" : "workspace",
                       repository,
                       p.reference,
                       lower_ascii(p.manifest_digest),
                       lower_ascii(p.config_digest),
                       lower_ascii(p.wasm_digest),
                       rfc3339_utc_seconds(now)};
  const std::string text = install_record_text(record);
  // Reached only when the steps above returned no error, so a failure there leaves any earlier
  // install.json as it was. The atomic write means a reader finds the old record or the new one,
  // not half of one.
  if (auto written = base::write_file_atomically(folder / "install.json", text); !written)
    return saving_failed(written.error().message);
  return InstalledVesk{manifest, folder, record};
}

// Asks for the current access each time, so a sign-in made since the last call counts. Being
// signed out gets its own message; any other state without a connection reads as unreachable.
std::expected<InstalledVesk, std::string> GrpcStoreRegistry::install_from_registry(StoreState& state, bool is_public,
                                                                                  const std::string& repository) {
  if (!state.registry) return std::unexpected("tolvane can't reach the catalog yet");
  auto access = state.registry();
  if (std::holds_alternative<RegistryAccess::NotSignedIn>(access.value))
    return std::unexpected("sign in to dravik first");
  auto* connected = std::get_if<RegistryAccess::Connected>(&access.value);
  if (!connected || !connected->connection) return std::unexpected("tolvane can't reach the catalog yet");
  // The empty reference names no particular version; the one in the response is what gets
  // recorded.
  auto pulled = registry_pull(*connected->connection, is_public, repository, "");
  if (!pulled) return std::unexpected(pulled.error());
  return install_pulled_vesk(state.installed_folder, is_public, repository, *pulled, state.wall_now());
}

// Each path sends exactly two events, workspace first and then public, so both halves of the
// listing get a report even when no call could be made. Returns true when at least one scope
// answered.
bool GrpcStoreRegistry::list_registry(StoreState& state) {
  auto send_both = [&](CatalogReport report) {
    // The first event takes a copy because the second moves the report away.
    state.events->send(store_event::Catalog{false, report});
    state.events->send(store_event::Catalog{true, std::move(report)});
  };
  if (!state.registry) {
    send_both({CatalogReport::Unreachable{}});
    return false;
  }
  auto access = state.registry();
  if (auto* not_signed_in = std::get_if<RegistryAccess::NotSignedIn>(&access.value)) {
    send_both({CatalogReport::NotSignedIn{not_signed_in->reason}});
    return false;
  }
  auto* connected = std::get_if<RegistryAccess::Connected>(&access.value);
  if (!connected || !connected->connection) {
    send_both({CatalogReport::Unreachable{}});
    return false;
  }
  auto results = registry_list(*connected->connection);
  bool answered = false;
  for (int i = 0; i < 2; ++i) {
    const bool is_public = i == 1;
    CatalogReport report;
    if (!results[i]) {
      // A failed scope doesn't count as an answer, so the result is false only if both fail.
      report.value = CatalogReport::Failed{results[i].error()};
    } else if (is_public && !results[i]->configured) {
      report.value = CatalogReport::NotConfigured{};
      // A catalog that says it has no public part has still answered. The workspace scope isn't
      // tested this way and is reported as listed, even when empty.
      answered = true;
    } else {
      report.value = CatalogReport::Listed{results[i]->catalog_label, std::move(results[i]->entries)};
      answered = true;
    }
    state.events->send(store_event::Catalog{is_public, std::move(report)});
  }
  return answered;
}

}  // namespace tolvane
