// Grants: requirements, the consent digest, and reading and writing
// `grants.json` safely (bounded, forced to disk, an unusable file moved
// aside under a name of its own rather than written over).
#include "vesk/grants.hpp"

#include <base/atomic_file.hpp>
#include <base/hex.hpp>
#include <base/sha256.hpp>
#include <strict_json/strict_json.hpp>
#include <vesk/bundle.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/log.hpp"
#include "vesk/host_verbs.hpp"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// Loading and setting the file aside are logged here; a save that fails is logged under app_log.
const log::Target grants_log{"tolvane::vesk::grants"};
const log::Target app_log{"tolvane::app::vesks"};

// The positions matter as much as the names: read_field switches on them, read_record takes the
// first four as required, and a grant written as an array is read in this order. A new field goes
// at the end, with its own case and the tens in read_record raised.
constexpr const char* field_names[] = {"source",     "slug",      "digest",  "capabilities", "hostCalls",
                                       "imageHosts", "grantedAt", "granted", "grantedVerbs", "title"};

// Changes only the bytes A to Z, whatever the locale, so the same host name gives the same consent
// digest everywhere.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Keeps the order of the container it is given. consent_digest hashes the result, so that order
// has to be a stable one.
std::string join(const auto& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

std::vector<std::string> capability_names(const vesk::CapabilitySet& set) {
  std::vector<std::string> out;
  for (auto c : set.values()) out.emplace_back(vesk::capability_word(c));
  return out;
}

std::string hex(const base::Sha256Digest& digest) { return base::hex_lower(digest); }

std::expected<std::string, std::string> read_text(const nlohmann::ordered_json& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(fmt::format("`{}` must be text", key));
  return value.get<std::string>();
}

// One item that isn't text fails the whole list; an empty list is fine.
std::expected<std::vector<std::string>, std::string> read_texts(const nlohmann::ordered_json& value,
                                                                std::string_view key) {
  if (!value.is_array()) return std::unexpected(fmt::format("`{}` must be a list of texts", key));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(fmt::format("`{}` must be a list of texts", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Fills one field by its position in the record's key order.
std::optional<std::string> read_field(GrantRecord& record, size_t index, const nlohmann::ordered_json& value) {
  // The index must be below ten; read_record sees to that for objects and arrays alike.
  const char* key = field_names[index];
  // Both helpers return the problem, or nothing on success, and leave the field as it was when the
  // value has the wrong type.
  auto text = [&](std::string& into) -> std::optional<std::string> {
    auto read = read_text(value, key);
    if (!read) return read.error();
    into = std::move(*read);
    return std::nullopt;
  };
  auto texts = [&](std::vector<std::string>& into) -> std::optional<std::string> {
    auto read = read_texts(value, key);
    if (!read) return read.error();
    into = std::move(*read);
    return std::nullopt;
  };
  // The case numbers are positions in field_names, with title, number 9, as the default.
  switch (index) {
    case 0: return text(record.source);
    case 1: return text(record.slug);
    case 2: return text(record.digest);
    case 3: return texts(record.capabilities);
    case 4: return texts(record.host_calls);
    case 5: return texts(record.image_hosts);
    case 6: return text(record.granted_at);
    case 7: return texts(record.granted);
    case 8: return texts(record.granted_verbs);
    default: return text(record.title);
  }
}

// Takes a grant as an object with names or as an array by position. An array of four fills source,
// slug, digest and capabilities; one of three fails with "missing field `capabilities`".
std::expected<GrantRecord, std::string> read_record(const nlohmann::ordered_json& value) {
  GrantRecord record;
  bool seen[10] = {};
  if (value.is_object()) {
    // A key that matches no name is passed over. Repeated keys don't reach this loop, since the
    // parse in grants_file_read refuses them.
    for (const auto& [key, field] : value.items()) {
      for (size_t i = 0; i < 10; ++i) {
        if (key != field_names[i]) continue;
        if (auto problem = read_field(record, i, field)) return std::unexpected(*problem);
        seen[i] = true;
      }
    }
  } else if (value.is_array()) {
    // Checked before the loop, because the positions index field_names and seen.
    if (value.size() > 10) return std::unexpected("a grant has more than ten values");
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto problem = read_field(record, i, value[i])) return std::unexpected(*problem);
      seen[i] = true;
    }
  } else {
    return std::unexpected("a grant must be an object");
  }
  // Only the first four fields are required. The others stay empty when absent, and title is among
  // them.
  for (size_t i = 0; i < 4; ++i)
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", field_names[i]));
  return record;
}

}  // namespace

bool host_serves(vesk::VeskCapability capability) {
  using C = vesk::VeskCapability;
  // A list of what is not served: a capability added to the enum counts as served until it is
  // named here. The phrases in catalog_row.cpp are chosen by bit masks of their own, so a change
  // here needs one there too.
  switch (capability) {
    case C::Audio:
    case C::StorageFs:
    case C::ServerLogic:
    case C::Ai:
    case C::PostMessage:
    case C::OpenUrl:
    case C::Unknown: return false;
    default: return true;
  }
}

// The sets sort the names and drop repeats, so two manifests that list the same things in another
// order have equal requirements. Absent lists become empty sets.
VeskRequirements manifest_requirements(const vesk::Manifest& manifest) {
  VeskRequirements out;
  out.capabilities = vesk::manifest_capabilities(manifest);
  if (manifest.host_calls) out.host_calls.insert(manifest.host_calls->begin(), manifest.host_calls->end());
  // Host names ignore case, so they are lowered before they go into the set: "Img.example" and
  // "img.example" become one entry. Host calls keep their case.
  if (manifest.image_hosts)
    for (const auto& host : *manifest.image_hosts) out.image_hosts.insert(lower_ascii(host));
  return out;
}

// Image hosts are not carried over. Host calls are passed on as written, without a check that each
// can be answered; make_grant_record makes that check.
ServableRequirements servable_requirements(const VeskRequirements& requirements) {
  ServableRequirements out;
  for (auto c : requirements.capabilities.values())
    if (host_serves(c)) out.capabilities.insert(c);
  if (requirements.capabilities.contains(vesk::VeskCapability::HostCall)) out.host_calls = requirements.host_calls;
  return out;
}

// Covers everything asked for, also what this host can't serve, so any change in the asking gives
// another digest and an earlier yes no longer has the same one. Slug, title and the module's bytes
// play no part.
std::string consent_digest(const VeskRequirements& requirements) {
  // Stored digests were made from exactly this text. Changing a label, a separator or the order of
  // the lines makes every one of them stop matching. Calls "b" and "a" are hashed as
  // "hostCalls:a,b", because the set sorts them.
  const std::string text = "vesk-consent/1\ncapabilities:" + join(capability_names(requirements.capabilities)) +
                           "\nhostCalls:" + join(requirements.host_calls) +
                           "\nimageHosts:" + join(requirements.image_hosts) + "\n";
  return "sha256:" + hex(base::sha256(text));
}

// Keeps both sides of the yes: capabilities, host_calls and image_hosts hold what the build asks
// for, granted and granted_verbs only what this host can give of it. record_grant fills in the
// time.
GrantRecord make_grant_record(std::string source, const vesk::Manifest& manifest) {
  const auto requirements = manifest_requirements(manifest);
  const auto servable = servable_requirements(requirements);
  GrantRecord record;
  record.source = std::move(source);
  record.slug = manifest.slug;
  record.digest = consent_digest(requirements);
  record.capabilities = capability_names(requirements.capabilities);
  record.host_calls.assign(requirements.host_calls.begin(), requirements.host_calls.end());
  record.image_hosts.assign(requirements.image_hosts.begin(), requirements.image_hosts.end());
  record.granted = capability_names(servable.capabilities);
  // A call the host doesn't accept stays in host_calls, as part of what was asked, but is not
  // among the granted verbs.
  for (const auto& call : servable.host_calls)
    if (parse_host_call(call).accepted) record.granted_verbs.push_back(call);
  record.title = manifest.title;
  return record;
}

std::string grants_file_text(const std::vector<GrantRecord>& records) {
  nlohmann::ordered_json grants = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    // Every field is written, also when empty, and in the order of field_names.
    nlohmann::ordered_json o;
    o["source"] = r.source;
    o["slug"] = r.slug;
    o["digest"] = r.digest;
    o["capabilities"] = r.capabilities;
    o["hostCalls"] = r.host_calls;
    o["imageHosts"] = r.image_hosts;
    o["grantedAt"] = r.granted_at;
    o["granted"] = r.granted;
    o["grantedVerbs"] = r.granted_verbs;
    o["title"] = r.title;
    grants.push_back(std::move(o));
  }
  nlohmann::ordered_json file;
  file["version"] = 1;
  file["grants"] = std::move(grants);
  // Invalid UTF-8 in a title or path is replaced, so it can't make the dump throw and lose the
  // save.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: one bad grant fails the whole file, and load_grants then marks it to be set
// aside. A file without "grants" is valid and holds no records.
std::expected<GrantsFile, std::string> grants_file_read(std::string_view text) {
  auto parsed = strict_json::read_ordered(text, {.refuse_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error().message);
  // Both point into parsed, which has to outlive them.
  const nlohmann::ordered_json* version = nullptr;
  const nlohmann::ordered_json* grants = nullptr;
  // The array form is [version] or [version, grants].
  if (parsed->is_object()) {
    if (auto v = parsed->find("version"); v != parsed->end()) version = &*v;
    if (auto g = parsed->find("grants"); g != parsed->end()) grants = &*g;
  } else if (parsed->is_array() && (parsed->size() == 1 || parsed->size() == 2)) {
    version = &(*parsed)[0];
    if (parsed->size() == 2) grants = &(*parsed)[1];
  } else {
    return std::unexpected("a grants file must be an object");
  }
  if (!version) return std::unexpected("missing field `version`");
  // Negative numbers and fractions fail the first test. The second keeps the cast below from
  // cutting a larger number down: 4294967296 would turn into 0.
  if (!version->is_number_unsigned() || version->get<uint64_t>() > UINT32_MAX)
    return std::unexpected("`version` must be a whole number");
  GrantsFile file;
  file.version = static_cast<uint32_t>(version->get<uint64_t>());
  if (grants) {
    if (!grants->is_array()) return std::unexpected("`grants` must be a list");
    for (const auto& item : *grants) {
      auto record = read_record(item);
      if (!record) return std::unexpected(record.error());
      file.grants.push_back(std::move(*record));
    }
  }
  return file;
}

// Each path returns a usable state with its path set. On failure the records are empty, so vesks
// ask again, and the file itself stays where it is until the next save.
GrantsState load_grants(const fs::path& path) {
  GrantsState state;
  state.path = path;
  auto read = vesk::read_regular_file(path, grants_file_cap);
  if (!read) {
    const auto& failure = read.error();
    // No file yet is the ordinary first start: nothing is logged and there is nothing to set
    // aside.
    if (failure.kind == vesk::FileReadError::Kind::System && failure.error == ENOENT) return state;
    state.set_aside_on_next_write = true;
    if (failure.kind == vesk::FileReadError::Kind::TooLarge)
      grants_log.warn("vesks :: {} is too big to be a grants file; it will be set aside, and vesks will ask again",
                      path.string());
    else
      grants_log.warn("vesks :: {} can't be read: {}", path.string(),
                      failure.kind == vesk::FileReadError::Kind::NotRegular ? "it isn't a regular file"
                                                                            : std::strerror(failure.error));
    return state;
  }
  auto file = grants_file_read(std::string_view(reinterpret_cast<const char*>(read->data()), read->size()));
  if (!file) {
    state.set_aside_on_next_write = true;
    grants_log.warn("vesks :: {} can't be read ({}); it will be set aside, and vesks will ask again", path.string(),
                    file.error());
    return state;
  }
  state.records = std::move(file->grants);
  return state;
}

std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// Changes the list in memory first and then saves. The result of the save is not passed on: a yes
// that couldn't be written is still in the list for this run.
void record_grant(GrantsState& state, GrantRecord record, std::chrono::system_clock::time_point now) {
  if (record.granted_at.empty()) record.granted_at = rfc3339_utc_seconds(now);
  auto& list = state.records;
  // A repeated yes to the same digest replaces the old record and moves to the end, as the newest.
  std::erase_if(list, [&](const GrantRecord& r) {
    return r.source == record.source && r.slug == record.slug && r.digest == record.digest;
  });
  // Older digests of the same source and slug are thinned to seven before the new one is added,
  // which makes eight at most. The list is oldest first, so find_if meets the oldest one: with
  // eight there, one goes and the new one takes its place.
  auto same = [&](const GrantRecord& r) { return r.source == record.source && r.slug == record.slug; };
  for (auto count = std::count_if(list.begin(), list.end(), same); count > 7; --count)
    list.erase(std::find_if(list.begin(), list.end(), same));
  list.push_back(std::move(record));
  save_grants(state);
}

// The order matters: the folder is made, then an unusable file is moved away, and only then is the
// new text written. Each failure returns before the next step.
bool save_grants(GrantsState& state) {
  std::error_code error;
  if (state.path.has_parent_path()) fs::create_directories(state.path.parent_path(), error);
  if (error) {
    app_log.warn("vesks :: couldn't keep that yes: {}", error.message());
    return false;
  }
  if (state.set_aside_on_next_write) {
    // symlink_status looks at the link itself, so a link that leads nowhere still counts as
    // something to move. If nothing is there any more, the rename is skipped.
    if (fs::symlink_status(state.path, error).type() != fs::file_type::not_found) {
      // A name of its own, so an earlier set-aside file is never replaced.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      fs::path aside = state.path;
      aside += ".unreadable-" + std::to_string(ms);
      fs::rename(state.path, aside, error);
      // Returning here leaves the flag set: the unusable file is not written over, and the next
      // save tries to move it again.
      if (error) {
        app_log.warn("vesks :: couldn't keep that yes: {}", error.message());
        return false;
      }
      grants_log.warn("vesks :: set the unreadable grants file aside as {}", aside.string());
    }
    // Cleared once the name is free. Left set, it would make the next save move the good file
    // aside.
    state.set_aside_on_next_write = false;
  }
  // The file is never written larger than it may be read back: the oldest
  // records give way first.
  std::string text = grants_file_text(state.records);
  // The records dropped here are gone from memory too, not just from the file. The newest yes
  // stands last and so is the last to go.
  while (text.size() > grants_file_cap && !state.records.empty()) {
    state.records.erase(state.records.begin());
    text = grants_file_text(state.records);
  }
  auto written = base::write_file_atomically(state.path, text);
  if (!written) {
    app_log.warn("vesks :: couldn't keep that yes: {}", written.error().message);
    return false;
  }
  return true;
}

}  // namespace tolvane
